#pragma once
// Running an outside program from the client: found on PATH, no shell.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace nolm::cli {

struct Captured {
  int exit_code = -1;  // -1: not started or ended by a signal
  bool started = false;
  std::string out;
};

// Runs `argv` with standard input empty, standard output captured and
// standard error dropped. Past `limit` it is killed and counts as failed.
Captured run_captured(const std::vector<std::string>& argv,
                      std::optional<std::chrono::milliseconds> limit = std::nullopt);

// The captured output, lossy UTF-8 and trimmed, only when the program
// started, exited with 0 and printed something.
std::optional<std::string> run_quiet(const std::vector<std::string>& argv);

// Started with every standard stream on /dev/null, it exited with 0.
bool run_silent(const std::vector<std::string>& argv);

// How a program run in the client's own terminal ended.
struct Ended {
  std::optional<std::string> start_error;  // set when it could not be started
  int exit_code = -1;
  int signal = 0;
  bool succeeded() const { return !start_error && exit_code == 0; }
};

// "exit code: N" or "signal N".
std::string end_reason(const Ended& ended);

// Runs `argv` with standard input from `stdin_fd` (-1: /dev/null) and the
// client's standard output and error, and waits for it. `env` replaces the
// environment when given.
Ended run_attached(const std::vector<std::string>& argv, int stdin_fd = -1,
                   const std::vector<std::string>* env = nullptr);

}  // namespace nolm::cli
