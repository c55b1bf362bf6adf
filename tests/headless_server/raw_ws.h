#pragma once
// A WebSocket client by hand, for the tests that need what a library client
// will not do: frames with any length claimed, no reading at all, a small
// receive buffer. And the server process's memory as /proc shows it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace nolm::server::testing {

using namespace std::chrono_literals;

inline int connect_loopback(std::uint16_t port, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The head of one client frame (masked, with a zero key: the payload goes
// as it is).
inline std::string client_frame_head(unsigned char opcode, std::uint64_t length) {
  std::string head(1, static_cast<char>(0x80 | opcode));
  if (length < 126) {
    head += static_cast<char>(0x80 | length);
  } else if (length < 65536) {
    head += static_cast<char>(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) head += static_cast<char>(length >> shift);
  } else {
    head += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>(length >> shift);
  }
  return head + std::string(4, '\0');
}

inline std::string client_text(const std::string& text) {
  return client_frame_head(0x1, text.size()) + text;
}

inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What the server sends until `until` is among it (when not empty), the
// server closes, or `wait` passes with nothing more.
inline std::string read_until(int fd, std::string_view until = {},
                              std::chrono::milliseconds wait = 5s) {
  std::string got;
  char buffer[4096];
  while (until.empty() || got.find(until) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// A line of /proc/{pid}/status ("VmRSS", "VmHWM") in KiB.
inline long status_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Under AddressSanitizer a program's resident size is mostly the sanitizer's
// quarantine of freed memory (a relayed 511 MiB message left 400 MiB there):
// the memory tests still drive their traffic, but judge their figures only
// in a plain build.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kResidentSizeJudged = false;
#else
inline constexpr bool kResidentSizeJudged = true;
#endif
inline constexpr const char* kResidentSizeNotJudged =
    "under AddressSanitizer the resident size is mostly its own quarantine";

}  // namespace nolm::server::testing
