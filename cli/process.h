#pragma once
// Running an outside program from the client: found on PATH, standard input
// empty, no shell.

#include <optional>
#include <string>
#include <vector>

namespace nolm::cli {

struct Captured {
  int exit_code = -1;  // -1: not started or ended by a signal
  std::string out;
};

// Runs `argv` with standard output captured and standard error dropped.
Captured run_captured(const std::vector<std::string>& argv);

}  // namespace nolm::cli
