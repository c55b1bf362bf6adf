#pragma once
// Runs one local program to its end under a time limit, its output read
// capped: the helper of the configuration query, the known-hosts runs and
// the key scan. Internal to the SSH layer.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/child_process.h"

namespace nolm::ssh {

namespace asio = boost::asio;

struct Ran {
  runtime::ExitStatus status;
  std::string out;  // at most the cap; the rest was read and dropped
  std::string err;
};

struct RunFailure {
  bool started = false;  // false: it could not be started
  bool late = false;     // the limit passed and it was killed
  std::string text;      // the system's error text, or "did not finish within {N} ms"
};

inline constexpr size_t kOutputCap = 64 * 1024;

// Standard input is `input` then its end, or the null device; standard
// error is captured when `capture_err`, else the null device. Without a
// limit it is waited for until it ends.
asio::awaitable<std::expected<Ran, RunFailure>> run_program(
    std::vector<std::string> argv, std::optional<std::string> input,
    std::optional<std::chrono::milliseconds> limit, bool capture_err = true,
    size_t cap = kOutputCap);

// The first `cap` bytes of the stream (the rest read and dropped), as
// lossy UTF-8.
asio::awaitable<std::string> read_capped(runtime::PipeReader& stream, size_t cap);

// "could not start X: cause" from the runtime made "cause".
std::string start_error_cause(const runtime::RunFailure& error);

}  // namespace nolm::ssh
