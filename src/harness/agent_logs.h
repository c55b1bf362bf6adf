#pragma once
// What every harness does with an agent's standard error and with output
// lines it cannot read: copy the one to our standard error line by line, and
// print, report once per kind, and keep the other in "parse_failures.jsonl".
// Held secret values are masked in both before they are printed or kept.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "harness/stderr_tail.h"
#include "records/harness_kind.h"
#include "runtime/child_process.h"

namespace nolm::harness {

namespace asio = boost::asio;
using records::HarnessKind;

// One line of "parse_failures.jsonl", keys in this order.
struct ParseFailure {
  std::string ts;
  std::string session_id;
  std::string stage;
  std::string detail;
  std::string raw;
};

// Copies each line of the agent's standard error to ours as
// "[{harness} stderr] {line}", skipping blank ones, until the pipe ends
// (success) or a read fails; bytes that are not UTF-8 are
// shown as U+FFFD and reading goes on. Each logged line is also kept in
// `tail`, when given, which is marked ended however reading stops.
asio::awaitable<Result<>> log_agent_stderr(HarnessKind harness, runtime::PipeReader pipe,
                                           std::shared_ptr<StderrTail> tail = nullptr);

// "Failed to read Claude stderr: {}" and the like, by harness.
std::string stderr_read_failure(const HarnessKind& harness, std::string_view error);

// Prints the failure, reports the (harness, stage) pair once per process to
// the error tracker, and appends the record to "parse_failures.jsonl" in the
// data directory. Never fails: a failed append is printed and dropped.
asio::awaitable<void> log_parse_failure(HarnessKind harness, std::string session_id,
                                        std::string stage, std::string detail, std::string raw);

// Where the analytics error events go (the desktop layer's track_error);
// nothing is sent until one is set. Called with the kind "parse_failure" and
// the properties {"stage", "harness"}; it must return at once.
using ErrorTracker = std::function<void(std::string_view kind, const nlohmann::json& properties)>;
void set_error_tracker(ErrorTracker tracker);

// Forgets which pairs were reported (tests only).
void forget_reported_parse_failures_for_tests();

}  // namespace nolm::harness
