#pragma once
// What the harnesses share: the model row the interface shows, the
// process-wide caches that spare starting an agent program for every look,
// the lists built into the program, and the logs of an agent's standard
// error and of the output lines a harness cannot read.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "harness/stderr_tail.h"
#include "json/codec.h"
#include "records/effort.h"
#include "records/harness_kind.h"
#include "runtime/child_process.h"

namespace nolm::harness {

using records::Effort;
using records::HarnessKind;

struct ModelOption {
  std::string id;
  std::string label;
  std::vector<Effort> efforts;
  std::optional<Effort> default_effort;
  std::string arg;
  std::string provider;
  bool accepts_images = false;
  bool secondary = false;
  bool supports_fast = false;

  friend bool operator==(const ModelOption&, const ModelOption&) = default;
};
NOLM_JSON_RECORD(ModelOption, "ModelOption", field("id", &ModelOption::id),
                 field("label", &ModelOption::label), field("efforts", &ModelOption::efforts),
                 field("defaultEffort", &ModelOption::default_effort),
                 field("arg", &ModelOption::arg), field("provider", &ModelOption::provider),
                 field("acceptsImages", &ModelOption::accepts_images),
                 field("secondary", &ModelOption::secondary),
                 field("supportsFast", &ModelOption::supports_fast))

// A built-in or pi-given id "unknown" is kept as the empty id.
std::string model_row_id(std::string_view id);

// Model lists by key, each fresh for a fixed period after it was stored.
class ModelsCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // No period: an entry stays fresh until it is removed.
  explicit ModelsCache(std::optional<std::chrono::steady_clock::duration> freshness,
                       Clock clock = std::chrono::steady_clock::now);

  // A copy of the rows when stored less than the period ago; a stale entry
  // stays stored until it is replaced or removed.
  std::optional<std::vector<ModelOption>> cached_models(std::string_view key) const;
  void cache_models(std::string_view key, std::vector<ModelOption> rows);
  void forget_models(std::string_view key);
  // Removes the entry only while it is fresh and `still` holds for its rows,
  // both judged under the cache's lock; true when it was removed.
  bool forget_models_if(std::string_view key,
                        const std::function<bool(const std::vector<ModelOption>&)>& still);
  void clear_models_cache();

 private:
  struct Entry {
    std::chrono::steady_clock::time_point stored;
    std::vector<ModelOption> rows;
  };
  std::optional<std::chrono::steady_clock::duration> freshness_;
  Clock clock_;
  mutable std::mutex lock_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by lock_
};

// The process-wide instances, created on first use: fx, pi and OpenCode
// lists stay fresh for 120 seconds, Codex and Grok lists until removed.
ModelsCache& fx_models_cache();
ModelsCache& pi_models_cache();
ModelsCache& opencode_models_cache();
ModelsCache& codex_models_cache();
ModelsCache& grok_models_cache();

// The lists built into the program: Claude Code's presets, Codex's rows, and
// an empty list for every other harness.
std::vector<ModelOption> builtin_models(const HarnessKind& harness);
std::vector<ModelOption> claude_default_models();
std::vector<ModelOption> codex_builtin_models();

// What every harness does with an agent's standard error and with output
// lines it cannot read: copy the one to our standard error line by line, and
// print, report once per kind, and keep the other in "parse_failures.jsonl".
// Held secret values are masked in both before they are printed or kept.

namespace asio = boost::asio;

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
