#pragma once
// The far side of the benchmarks that reach another machine over SSH: the
// program runs itself again in a mount and network namespace with only
// loopback (so port 7317 is free and nothing leaves), binds a scratch home
// over this user's, and starts sshd on a loopback port and the built
// nolm-serve there. Needs root, unshare, ip and sshd.

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/shell_quote.h"
#include "ssh/forward.h"
#include "ssh/tools.h"
#include "support/eventually.h"
#include "support/git_repo.h"
#include "support/server_process.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs this program again inside the namespace unless it already is there;
// only its answer of failure comes back.
inline int enter_loopback_namespace(int argc, char** argv) {
  if (std::getenv("NOLM_BENCH_NAMESPACE")) return 0;
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args{"/usr/bin/unshare",
                                "-m",
                                "-n",
                                "sh",
                                "-c",
                                "ip link set lo up && NOLM_BENCH_NAMESPACE=1 exec \"$0\" \"$@\"",
                                self};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  ::execv(raw[0], raw.data());
  std::perror("unshare");
  return 1;
}

// This user's login on the far side, as ssh takes it.
inline std::string far_login() {
  passwd* me = ::getpwuid(::getuid());
  return std::string(me ? me->pw_name : "root") + "@127.0.0.1";
}

inline bool port_open(uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// The far side: sshd and the far server, both of this user in the namespace.
struct FarSide {
  nolm::testing::TempDir scratch;
  uint16_t ssh_port = 0;
  std::string token;
  std::optional<nolm::testing::Program> sshd, serve;
  std::string failure;

  void make() {
    passwd* me = ::getpwuid(::getuid());
    const std::string home = me && me->pw_dir ? me->pw_dir : "/root";
    auto port = nolm::ssh::free_local_port();
    if (!port) {
      failure = port.error();
      return;
    }
    ssh_port = *port;
    const std::string s = scratch.path().string();
    const std::string bin = NOLM_BINARY_DIR;
    const std::string script =
        "set -e; S=" + nolm::shell_quote(s) + "; H=" + nolm::shell_quote(home) +
        "\n"
        "mount -t tmpfs tmpfs /run; mkdir -p /run/sshd; chmod 755 /run/sshd\n"
        "mkdir -p \"$S/home\"; mount --bind \"$S/home\" \"$H\"\n"
        "mkdir -m 700 \"$H/.ssh\"; ssh-keygen -q -t ed25519 -N '' -f \"$H/.ssh/id_ed25519\"\n"
        "cp \"$H/.ssh/id_ed25519.pub\" \"$H/.ssh/authorized_keys\"\n"
        "chmod 600 \"$H/.ssh/authorized_keys\"\n"
        "mkdir -p \"$S/sshd\" \"$H/.local/bin\"\n"
        "ssh-keygen -q -t ed25519 -N '' -f \"$S/sshd/host_key\"\n"
        "cp " +
        nolm::shell_quote(bin + "/src/nolm") +
        " \"$H/.local/bin/nolm\"\n"
        "cat > \"$S/sshd/config\" <<EOF\n"
        "ListenAddress 127.0.0.1:" +
        std::to_string(ssh_port) +
        "\nHostKey $S/sshd/host_key\nUsePAM no\nPasswordAuthentication no\n"
        "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
        "PermitRootLogin prohibit-password\nAuthorizedKeysFile .ssh/authorized_keys\n"
        "PidFile none\nAllowTcpForwarding yes\nEOF\n";
    if (std::system(("sh -c " + nolm::shell_quote(script)).c_str()) != 0) {
      failure = "the far side's set-up failed";
      return;
    }
    sshd.emplace(
        nolm::testing::start_program_at("/usr/sbin/sshd", {"-D", "-e", "-f", s + "/sshd/config"},
                                        nolm::testing::environment_with({}), scratch / "sshd.log"));
    if (!nolm::testing::eventually([&] { return port_open(ssh_port); }, std::chrono::seconds(30))) {
      failure = "sshd did not listen";
      return;
    }
    serve.emplace(nolm::testing::start_program_at(
        bin + "/src/nolm-serve", {},
        nolm::testing::environment_with({{"HOME", home}, {"NOLM_HOME", std::nullopt}}),
        scratch / "serve.log"));
    if (!nolm::testing::eventually(
            [&] {
              return port_open(nolm::ssh::kRemoteServerPort) &&
                     fs::exists(home + "/.nolm/serve-token");
            },
            std::chrono::seconds(30))) {
      failure = "the far server did not start";
      return;
    }
    token = nolm::testing::slurp(home + "/.nolm/serve-token");
    while (!token.empty() && (token.back() == '\n' || token.back() == ' ')) token.pop_back();
    const std::string known = nolm::testing::run_text(
        "ssh-keyscan -T 5 -t ed25519 -p " + std::to_string(ssh_port) + " 127.0.0.1 2>/dev/null");
    nolm::testing::write_file(home + "/.ssh/known_hosts", known);
  }
};

}  // namespace bench
