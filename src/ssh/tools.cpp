/*
 * Supplies the defaults that SshTools starts with: a local port picked by the system and the home
 * folder from the password database.
 */
#include "ssh/tools.h"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/os_error.h"

namespace nolm::ssh {

std::expected<uint16_t, std::string> free_local_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which one it took. Once the socket is
  // closed another program may take the port, so use it soon.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  std::expected<uint16_t, std::string> port = std::unexpected(std::string());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    port = std::unexpected(os_error_text(errno));
  } else {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

std::optional<std::filesystem::path> passwd_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may answer -1 for "no fixed limit", hence the fallback size. The entry's strings lie
  // inside this buffer, so the path is copied out before returning.
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || !*found->pw_dir)
    return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

const SshTools& default_ssh_tools() {
  static const SshTools tools;
  return tools;
}

}  // namespace nolm::ssh
