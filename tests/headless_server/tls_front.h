#pragma once
// A server behind a TLS front: socat's OPENSSL-LISTEN before a loopback
// port, holding a certificate for "localhost" of a test CA of its own, which
// a client trusts alone through SSL_CERT_FILE. The same front reached as
// "127.0.0.1", a name its certificate does not hold, is refused.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "support/loopback_ports.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace nolm::testing {

namespace fs = std::filesystem;

// "ca.pem" and the front's "front.pem" and "front.key" in `dir`; the
// openssl output on failure, empty on success.
inline std::string make_front_certificates(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  write_file(dir / "front.ext", "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n");
  const std::string made = run_text(
      "cd " + dir.string() + " && openssl req -x509 " + ec +
      " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Nolm test CA' -addext "
      "basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>&1 && "
      "openssl req " +
      ec +
      " -keyout front.key -out front.csr -subj /CN=localhost 2>&1 && "
      "openssl x509 -req -in front.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out front.pem "
      "-days 2 -extfile front.ext 2>&1 && echo made");
  return made.find("made") != std::string::npos ? std::string() : made;
}

// socat in a process group of its own (it forks one child a connection),
// the whole group killed at the end. It binds a port of the system's
// choosing, read from its own listening socket: a port chosen here and let
// go could be taken by another test's server before socat bound it.
class TlsFront {
 public:
  TlsFront(const fs::path& certs, std::uint16_t to, const fs::path& log) {
    Program socat = start_program_at(
        "/usr/bin/socat",
        {"OPENSSL-LISTEN:0,bind=127.0.0.1,reuseaddr,fork,cert=" + (certs / "front.pem").string() +
             ",key=" + (certs / "front.key").string() + ",verify=0",
         "TCP:127.0.0.1:" + std::to_string(to)},
        environment_with({}), log, /*own_group=*/true);
    // Listening, or ended at once.
    for (;;) {
      const auto ports = listening_ports_of(socat.pid());
      if (!ports.empty()) {
        port_ = ports.front();
        break;
      }
      if (socat.wait(std::chrono::milliseconds(20)) != -1) break;
    }
    program_.emplace(std::move(socat));
  }

  std::uint16_t port() const { return port_; }

 private:
  std::optional<Program> program_;
  std::uint16_t port_ = 0;
};

}  // namespace nolm::testing
