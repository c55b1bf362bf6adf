#pragma once
// A benchmark's own data directory: a fresh temporary folder set as
// NOLM_HOME, removed at every exit of the program, a failed step's too.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/data_dir.h"

namespace nolm::bench {

// The folder's path, or none when it cannot be made.
inline const char* use_scratch_home(const char* name) {
  static std::string pattern;
  pattern = std::string("/tmp/nolm-bench-") + name + "-XXXXXX";
  const char* home = ::mkdtemp(pattern.data());
  if (!home) return nullptr;
  static std::filesystem::path made = home;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
  });
  ::setenv("NOLM_HOME", home, 1);
  nolm::store::forget_data_dir_for_tests();
  return home;
}

}  // namespace nolm::bench
