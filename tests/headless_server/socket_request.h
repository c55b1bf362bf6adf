#pragma once
// One request line over a server's "nolm.sock", as the command-line client
// sends it, and its answer line. A socket file left by a killed server
// refuses connections until the next server binds it: those are tried again
// up to the limit.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "protocol/envelope.h"
#include "protocol/request_envelope.h"
#include "support/eventually.h"

namespace nolm::server::testing {

inline std::string socket_request(const std::filesystem::path& socket_path,
                                  const protocol::Request& request,
                                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  int fd = -1;
  const bool connected = nolm::testing::eventually(
      [&] {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
        ::close(fd);
        return false;
      },
      limit, std::chrono::milliseconds(20));
  if (!connected) return "";
  std::string line =
      protocol::write_request(protocol::Envelope{protocol::kProtocolVersion, request});
  ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string answer;
  char c;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
  ::close(fd);
  return answer;
}

}  // namespace nolm::server::testing
