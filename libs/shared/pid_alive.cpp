#include "shared/pid_alive.h"

#include <signal.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <string>

namespace nolm::shared {

bool pid_alive(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // An ended child that its parent has not reaped yet still answers kill().
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // Reaped since kill() answered, or a /proc that hides it: kill() again says.
  if (!stat || !std::getline(stat, line))
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace nolm::shared
