#pragma once
// One bounded run of a program with its output captured: the lookups,
// version reads, account commands and updates all wait this way, and a
// child whose time ran out is killed with its process group.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "base/unicode.h"
#include "runtime/child_process.h"

namespace nolm::harness {

namespace asio = boost::asio;

struct ProgramRun {
  enum class End { finished, timed_out, failed };
  End end = End::failed;
  runtime::CapturedOutput output;  // when finished
  std::string error;               // when failed: why it could not start or be read

  bool finished() const { return end == End::finished; }
};

// Runs `command` (stdout and stderr captured; stdin as the command says, a
// pipe counting as /dev/null) in a process group of its own.
asio::awaitable<ProgramRun> run_program(runtime::Command command,
                                        std::optional<std::chrono::milliseconds> timeout);

// The rest of a run whose child was started with its output piped (in a
// group of its own): its output once it exits, or, when `timeout` passes
// first, the child killed with its group.
asio::awaitable<ProgramRun> finish_program(runtime::ChildProcess& child,
                                           std::optional<std::chrono::milliseconds> timeout);

using nolm::utf8_lossy;

}  // namespace nolm::harness
