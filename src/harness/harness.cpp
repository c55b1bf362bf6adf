/*
 * Holds what the harnesses share: cached and built-in model lists, and the handling of agent
 * output that goes to the logs. Each cache guards its entries with its own lock and hands out
 * copies, so callers hold no reference into it. Agent text passes through secret masking first,
 * then through escaping for the printed log, while the stderr tail and the failure file get the
 * masked text without that escaping. The caches and the failure log's state are created on first
 * use and last as long as the process.
 */
#include "harness/harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/process_texts.h"
#include "base/time.h"
#include "base/unicode.h"
#include "json/codec.h"
#include "runtime/async_mutex.h"
#include "runtime/blocking.h"
#include "runtime/os_error.h"
#include "store/data_dir.h"
#include "store/durable_write.h"
#include "store/secret_masking.h"

namespace nolm::harness {

std::string model_row_id(std::string_view id) {
  if (id == "unknown") return {};
  return std::string(id);
}

ModelsCache::ModelsCache(std::optional<std::chrono::steady_clock::duration> freshness, Clock clock)
    : freshness_(freshness), clock_(std::move(clock)) {}

// An entry expires at exactly the period: with 120 seconds, rows stored at 0 are returned at 119
// and missed at 120. Without a period the age is not looked at.
std::optional<std::vector<ModelOption>> ModelsCache::cached_models(std::string_view key) const {
  auto now = clock_();
  std::lock_guard guard(lock_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (freshness_ && now - it->second.stored >= *freshness_) return std::nullopt;
  return it->second.rows;
}

void ModelsCache::cache_models(std::string_view key, std::vector<ModelOption> rows) {
  auto now = clock_();
  // Declared before the guard so that it is destroyed after the lock is released; the replaced
  // rows are then freed without holding up other callers.
  Entry old;
  std::lock_guard guard(lock_);
  // Finds the present entry or creates an empty one, so the swap below is the same for both.
  auto [it, inserted] = entries_.try_emplace(std::string(key));
  old = std::move(it->second);
  it->second = Entry{now, std::move(rows)};
}

void ModelsCache::forget_models(std::string_view key) {
  std::lock_guard guard(lock_);
  auto it = entries_.find(key);
  if (it != entries_.end()) entries_.erase(it);
}

// Lets a caller drop rows it has found to be wrong without removing newer ones stored meanwhile.
// An entry that is missing, stale or rejected by `still` gives false and stays as it is.
bool ModelsCache::forget_models_if(
    std::string_view key, const std::function<bool(const std::vector<ModelOption>&)>& still) {
  auto now = clock_();
  std::lock_guard guard(lock_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  if (freshness_ && now - it->second.stored >= *freshness_) return false;
  // Runs with lock_ held, and std::mutex is not recursive, so `still` must not call back into this
  // cache.
  if (!still(it->second.rows)) return false;
  entries_.erase(it);
  return true;
}

void ModelsCache::clear_models_cache() {
  std::lock_guard guard(lock_);
  entries_.clear();
}

namespace {

using namespace std::chrono_literals;

ModelsCache& instance(std::optional<std::chrono::steady_clock::duration> freshness,
                      ModelsCache*& slot) {
  // Never destroyed: tasks still running at exit may use it.
  static std::mutex creation;
  // Covers both the check and the creation, so that simultaneous first calls get the same cache.
  // `freshness` counts only in the call that creates it.
  std::lock_guard guard(creation);
  if (!slot) slot = new ModelsCache(freshness);
  return *slot;
}

}  // namespace

ModelsCache& fx_models_cache() {
  static ModelsCache* cache = nullptr;
  return instance(120s, cache);
}
ModelsCache& pi_models_cache() {
  static ModelsCache* cache = nullptr;
  return instance(120s, cache);
}
ModelsCache& opencode_models_cache() {
  static ModelsCache* cache = nullptr;
  return instance(120s, cache);
}
ModelsCache& codex_models_cache() {
  static ModelsCache* cache = nullptr;
  return instance(std::nullopt, cache);
}
ModelsCache& grok_models_cache() {
  static ModelsCache* cache = nullptr;
  return instance(std::nullopt, cache);
}

std::vector<ModelOption> builtin_models(const HarnessKind& harness) {
  switch (harness.kind()) {
    case HarnessKind::Kind::ClaudeCode:
      return claude_default_models();
    case HarnessKind::Kind::Codex:
      return codex_builtin_models();
    default:
      return {};
  }
}

// Every preset shares one effort list and the default High; only the id, the label and the two
// flags differ.
std::vector<ModelOption> claude_default_models() {
  const std::vector<Effort> efforts = {Effort::Low, Effort::Medium, Effort::High, Effort::Xhigh,
                                       Effort::Max};
  struct Preset {
    std::string_view id, label;
    bool secondary, fast;
  };
  static constexpr Preset kPresets[] = {
      {"fable", "Fable 5.2", false, false},         {"opus", "Opus 5.5", false, true},
      {"claude-fable-5", "Fable 5", true, false},   {"claude-opus-5", "Opus 5", true, true},
      {"claude-opus-4-8", "Opus 4.8", true, false}, {"sonnet", "Sonnet 5.5", true, false},
      {"haiku", "Haiku 5.5", true, false},
  };
  std::vector<ModelOption> rows;
  for (const auto& p : kPresets) {
    // Filled by position in the order of ModelOption's fields, so a field added or moved there
    // must be matched here. The id serves as the arg too, and the empty string is the provider.
    rows.push_back({model_row_id(p.id), std::string(p.label), efforts, Effort::High,
                    std::string(p.id), "", true, p.secondary, p.fast});
  }
  return rows;
}

// The id and the arg are separate columns because they can differ: the row with id "gpt6_astra"
// has the arg "gpt-6-astra". The `ultra` column picks between the two effort lists, which differ
// only in Ultra.
std::vector<ModelOption> codex_builtin_models() {
  const std::vector<Effort> all = {Effort::Low,   Effort::Medium, Effort::High,
                                   Effort::Xhigh, Effort::Max,    Effort::Ultra};
  const std::vector<Effort> no_ultra = {Effort::Low, Effort::Medium, Effort::High, Effort::Xhigh,
                                        Effort::Max};
  struct Row {
    std::string_view id, arg, label;
    bool ultra, secondary;
  };
  static constexpr Row kRows[] = {
      {"gpt-6.2-sol", "gpt-6.2-sol", "6.2 Sol", true, false},
      {"gpt-6.2-astra", "gpt-6.2-astra", "6.2 Astra", true, false},
      {"gpt-6.1-sol", "gpt-6.1-sol", "6.1 Sol", true, false},
      {"gpt-6.1-terra", "gpt-6.1-terra", "6.1 Terra", true, true},
      {"gpt6_astra", "gpt-6-astra", "6 Astra", true, true},
      {"gpt-6-sol", "gpt-6-sol", "6 Sol", true, true},
      {"gpt56_sol", "gpt-5.6-sol", "5.6 Sol", true, true},
      {"gpt-6-luna", "gpt-6-luna", "6 Luna", false, true},
      {"gpt56_terra", "gpt-5.6-terra", "5.6 Terra", true, true},
      {"gpt56_luna", "gpt-5.6-luna", "5.6 Luna", false, true},
  };
  std::vector<ModelOption> rows;
  for (const auto& r : kRows) {
    // Positional as in claude_default_models. The last value marks every row here as supporting
    // fast, and Medium, the default, is in both effort lists.
    rows.push_back({model_row_id(r.id), std::string(r.label), r.ultra ? all : no_ultra,
                    Effort::Medium, std::string(r.arg), "", true, r.secondary, true});
  }
  return rows;
}

NOLM_JSON_RECORD(ParseFailure, "ParseFailure", field("ts", &ParseFailure::ts),
                 field("sessionId", &ParseFailure::session_id),
                 field("stage", &ParseFailure::stage), field("detail", &ParseFailure::detail),
                 field("raw", &ParseFailure::raw))

namespace {

// Two kinds of lock for two uses: the plain mutex is held just for a copy or an assignment, the
// async one across a co_await while a file append runs elsewhere.
struct ParseFailureLog {
  std::mutex tracker_lock;
  ErrorTracker tracker;         // guarded by tracker_lock
  runtime::AsyncMutex appends;  // one append to the file at a time
};

ParseFailureLog& failure_log() {
  // Never deleted, so a task still logging while the program exits finds it intact.
  static ParseFailureLog* log = new ParseFailureLog();
  return *log;
}

std::string masked(std::string_view text) { return store::mask_secret_values(text).text; }

// Appends the whole line, retrying interrupted and short writes. The file is
// private: agent output may hold anything.
Result<> append_line(const std::filesystem::path& path, const std::string& line) {
  // O_APPEND puts each write at the current end of the file, and O_CLOEXEC keeps the descriptor
  // from programs started meanwhile. The mode 0600 applies only when this call creates the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string("failed to open parse failure log"));
  if (!store::write_all_fd(fd, line)) {
    // Saved first, because close may overwrite errno.
    int error = errno;
    ::close(fd);
    return std::unexpected(runtime::os_error_text(error));
  }
  // An interrupted close counts as success and is not retried: on Linux the descriptor is already
  // released, and its number may belong to another thread's file by then.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(runtime::os_error_text(errno));
  return {};
}

}  // namespace

std::string stderr_read_failure(const HarnessKind& harness, std::string_view error) {
  std::string_view name;
  switch (harness.kind()) {
    case HarnessKind::Kind::ClaudeCode:
      name = "Claude";
      break;
    case HarnessKind::Kind::Codex:
      name = "Codex";
      break;
    case HarnessKind::Kind::Pi:
      name = "pi";
      break;
    case HarnessKind::Kind::Grok:
      name = "grok";
      break;
    case HarnessKind::Kind::OpenCode:
      name = "opencode";
      break;
    case HarnessKind::Kind::Fx:
      name = "fx";
      break;
    case HarnessKind::Kind::Unknown:
      // A harness of unknown kind has no fixed name, so its own id appears in the message.
      name = harness.id();
      break;
  }
  return "Failed to read " + std::string(name) + " stderr: " + std::string(error);
}

asio::awaitable<Result<>> log_agent_stderr(HarnessKind harness, runtime::PipeReader pipe,
                                           std::shared_ptr<StderrTail> tail) {
  const std::string prefix = "[" + std::string(harness.id()) + " stderr] ";
  // Read in pieces of 8192 bytes; a line may be any length.
  pipe.set_read_size(8192);
  // Marks the tail as ended from a destructor, so that it happens at the end of the pipe, on a
  // failed read and when the coroutine is destroyed while waiting. The raw pointer is enough
  // because the `tail` parameter outlives this local.
  struct Ending {
    StderrTail* tail;
    ~Ending() {
      if (tail) tail->end();
    }
  } ending{tail.get()};
  for (;;) {
    auto line_or = co_await pipe.read_line();
    auto line = CO_TRY(std::move(line_or));
    // No line means that the pipe has ended; an empty line arrives as an empty string and is
    // skipped further down.
    if (!line) co_return Result<>{};
    std::string& text = *line;
    if (text.ends_with('\r')) text.pop_back();
    // Read on past bad bytes: closing this end would kill the agent with
    // SIGPIPE on its next write to stderr.
    if (!is_valid_utf8(text)) text = utf8_lossy(text);
    if (trim_white_space(text).empty()) continue;
    // Masked before both uses. The log gets an escaped form, the tail the masked text itself.
    std::string shown = masked(text);
    log_line(prefix + log_safe(shown));
    if (tail) tail->add(shown);
  }
}

// The order matters: mask, print, report, then write. Printing comes before the steps that can
// fail, so a failure remains visible even when the data directory or the file cannot be used.
asio::awaitable<void> log_parse_failure(HarnessKind harness, std::string session_id,
                                        std::string stage, std::string detail, std::string raw) {
  ParseFailureLog& log = failure_log();
  const std::string id(harness.id());
  // Masked once: the printed lines and the stored record never hold a
  // remembered secret; everything else of the line is kept whole.
  detail = masked(detail);
  raw = masked(raw);
  // Whole, escaped so that line ends and control bytes in it neither make
  // nor forge log lines.
  log_line("[" + id + " " + stage + " err] " + log_safe(detail) + "\n[" + stage +
           " err] raw line: " + log_safe(raw));

  // The set's key is the pair itself: "codex/parse".
  if (first_report(id + "/" + stage)) {
    // Copied under the lock and called after its release, so a tracker may itself call
    // set_error_tracker without deadlock.
    ErrorTracker tracker;
    {
      std::lock_guard guard(log.tracker_lock);
      tracker = log.tracker;
    }
    if (tracker) tracker("parse_failure", nlohmann::json{{"stage", stage}, {"harness", id}});
  }

  // Moves the strings out, so the printing and the report above must come first. `id` is a
  // separate copy and still serves the error messages below.
  ParseFailure record{now_rfc3339(), std::move(session_id), std::move(stage), std::move(detail),
                      std::move(raw)};
  auto dir = co_await store::resolve_data_dir();
  if (!dir) {
    log_line("[" + id + " parse-failure write err] " + log_safe(dir.error()));
    co_return;
  }
  std::filesystem::path path = *dir / "parse_failures.jsonl";
  std::string line = json::to_string(record);
  line += '\n';
  // The outer result belongs to spawn_blocking, the inner one to append_line; both are checked
  // below.
  Result<Result<>> appended;
  {
    auto guard = co_await log.appends.lock();
    // The lambda refers to `path` and `line` in this coroutine's frame, which stay alive because
    // the coroutine waits here for the result. The guard is held through that wait, so lines from
    // parallel failures do not mix.
    appended = co_await runtime::spawn_blocking([&path, &line] { return append_line(path, line); });
  }
  if (!appended) {
    log_line("[" + id + " parse-failure write err] " + log_safe(appended.error()));
  } else if (!*appended) {
    log_line("[" + id + " parse-failure write err] " + log_safe(appended->error()));
  }
}

// Replaces the former tracker for later reports; an empty function turns them off. A report that
// has already copied the old one still calls it.
void set_error_tracker(ErrorTracker tracker) {
  ParseFailureLog& log = failure_log();
  std::lock_guard guard(log.tracker_lock);
  log.tracker = std::move(tracker);
}

void forget_reported_parse_failures_for_tests() { forget_reports_for_tests(); }

}  // namespace nolm::harness
