#pragma once
// A listening socket on an address of loopback's 127/8 that no server uses,
// for tests that must see nothing dialled there.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace nolm::testing {

class QuietListener {
 public:
  explicit QuietListener(const char* address = "127.0.0.2") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &at.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(fd_, 4) != 0)
      return;
    socklen_t size = sizeof at;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size);
    port_ = ntohs(at.sin_port);
  }
  ~QuietListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  QuietListener(const QuietListener&) = delete;
  QuietListener& operator=(const QuietListener&) = delete;

  // 0 when the socket could not be set up.
  std::uint16_t port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }
  // Whether a connection waits to be accepted.
  bool dialled() const {
    pollfd waiting{fd_, POLLIN, 0};
    return ::poll(&waiting, 1, 0) != 0;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace nolm::testing
