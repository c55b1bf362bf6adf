#pragma once
// Small helpers shared by the runtime tests.

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/eventually.h"

namespace nolm::runtime::testing {

using nolm::testing::eventually;

// A process that no longer runs: gone from /proc, or a zombie waiting for a
// parent that is not us (a container's init may never reap it).
inline bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() &&
         (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

}  // namespace nolm::runtime::testing
