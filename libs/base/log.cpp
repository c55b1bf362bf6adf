#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace nolm {

void log_line(std::string_view line) {
  std::string out(line);
  out += '\n';
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace nolm
