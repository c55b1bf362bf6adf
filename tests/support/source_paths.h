// This checkout's source and build folders, for tests and benchmarks that
// run its scripts, peers and programs. They are read at run time from one
// generated file: as compile-time defines they made every clone's compile
// lines differ, and no clone hit another's compiler cache.
#pragma once

#include <string>

namespace nolm::testing {
const char* source_dir();
const char* binary_dir();
// A program built beside the tests, by its path under the build folder.
inline std::string built_program(const char* relative) {
  return std::string(binary_dir()) + "/" + relative;
}
}  // namespace nolm::testing

#define NOLM_SOURCE_DIR (::nolm::testing::source_dir())
#define NOLM_BINARY_DIR (::nolm::testing::binary_dir())
