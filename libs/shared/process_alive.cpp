#include "shared/process_alive.h"

#include <signal.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>

namespace nolm::shared {

bool process_alive(std::uint32_t pid) {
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
  if (state == 'X') return false;
  if (state != 'Z') return true;
  // A leader that ended shows as a zombie while its other threads still end;
  // until the last has, the process keeps its files (a server's lock among
  // them), so it counts as alive.
  const std::string leader = std::to_string(pid);
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + leader + "/task", ec)) {
    if (task.path().filename() != leader) return true;
  }
  return false;
}

}  // namespace nolm::shared
