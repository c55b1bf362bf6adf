/*
 * Applies the parsed serve options to the running process, setting environment variables and
 * sending both output streams to a log, and hands back the remaining arguments.
 */
#include "platform/serve.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared/serve_args.h"

namespace nolm::platform {

std::vector<std::string> apply_serve_args(std::vector<std::string> args) {
  shared::ServeArgs parsed = shared::parse_serve_args(std::move(args));
  for (const auto& [name, value] : parsed.env) ::setenv(name.c_str(), value.c_str(), 1);
  if (parsed.log_path) {
    // The log may hold session details, so it is private to the user.
    int fd = ::open(parsed.log_path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      // A log that cannot be opened is not fatal: the streams stay as they were.
      std::fprintf(stderr, "could not open the log %s: %s\n", parsed.log_path->c_str(),
                   std::strerror(errno));
    } else {
      // Text still buffered belongs to the old streams; unflushed, it would end up in the log.
      std::fflush(stdout);
      std::fflush(stderr);
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      ::close(fd);
    }
  }
  return std::move(parsed.rest);
}

}  // namespace nolm::platform
