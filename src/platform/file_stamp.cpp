/*
 * Formats the modification time that stat reports, reaching the running program's own file through
 * /proc/self/exe.
 */
#include "platform/file_stamp.h"

#include <sys/stat.h>

#include <cstdio>

namespace nolm::platform {

std::optional<std::string> executable_stamp() { return file_stamp("/proc/self/exe"); }

std::optional<std::string> file_stamp(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  char text[48];
  // Padding keeps fractions distinct: 5 nanoseconds print as ".000000005", not ".5".
  std::snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(st.st_mtim.tv_sec),
                static_cast<long>(st.st_mtim.tv_nsec));
  return std::string(text);
}

}  // namespace nolm::platform
