/*
 * Finds the home folder from the environment first and the password database second; the text form
 * adds a UTF-8 check to the same lookup.
 */
#include "base/home.h"

#include "base/unicode.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace nolm {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);

  // sysconf gives -1 when it knows no limit; the buffer then starts at 1024 bytes and doubles on
  // ERANGE.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r rather than getpwuid: other threads may be looking users up.
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (!found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  // pw_dir points into buffer, so it is copied into the path before buffer goes.
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::string> home_dir_text() {
  auto home = home_dir();
  if (!home || !is_valid_utf8(home->native())) return std::nullopt;
  return home->native();
}

}  // namespace nolm
