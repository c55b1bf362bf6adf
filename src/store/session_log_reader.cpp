/*
 * Reads events back out of a session's log: the whole log, the last turns before an offset, the
 * events after one the caller already has, or those holding given key values. Each coroutine
 * resolves the log's path, then hands one blocking job to run_blocking. The two tail reads share
 * scan_log_tail, which reads backward in growing windows and asks a finder after each where to
 * cut; what follows the cut goes to parse_log_events. A missing log is an empty answer or none
 * rather than an error.
 */
#include "store/session_log_reader.h"

#include <cerrno>
#include <memory>
#include <unordered_set>

#include "base/log.h"
#include "runtime/blocking.h"
#include "store/log_file.h"
#include "store/session_index.h"
#include "store/session_log_line.h"
#include "store/session_log_text.h"
#include "store/tail_lines.h"

namespace nolm::store {

namespace {

using records::AgentEvent;

// What decides whether a line starts a turn; everything else is skipped.
struct TurnProbePayload {
  std::string type;
  bool queued = false;
};
NOLM_JSON_RECORD(TurnProbePayload, "TurnProbePayload", field("type", &TurnProbePayload::type),
                 field("queued", &TurnProbePayload::queued, kDefault))

// True for any value but null; the value itself is skipped.
struct PresentCodec {
  template <class S>
  static json::Status read(S& s, bool& out) {
    // Peeking leaves the value in place, so both branches must still consume it, or the parser
    // would stand at the wrong spot for the next key.
    if (s.peek_kind() == json::Kind::Null) {
      out = false;
      return s.read_null(json::Expect{"unit"});
    }
    out = true;
    return s.skip();
  }
  template <class W>
  static void write(W& w, bool v) {
    w.boolean(v);
  }
};

struct TurnProbe {
  bool subagent = false;
  TurnProbePayload payload;
};
NOLM_JSON_RECORD(TurnProbe, "TurnProbe",
                 field<PresentCodec>("subagent", &TurnProbe::subagent, kDefault),
                 field("payload", &TurnProbe::payload))

struct EventIdLine {
  std::string id;
};
NOLM_JSON_RECORD(EventIdLine, "EventIdLine", field("id", &EventIdLine::id))

constexpr std::string_view kUserMessageType = "\"type\":\"user_message\"";

// Walking back from the newest line: the start of the line that begins the
// n-th turn from the end. The walk and the count carry over between passes.
TailFinder find_turn_start(uint32_t n) {
  // The returned lambda is not mutable and may be copied, so its state sits behind shared
  // pointers. That state belongs to one scan: a finder used for a second one would start from the
  // old count.
  auto lines = std::make_shared<detail::BackwardLines>();
  auto count = std::make_shared<uint32_t>(0);
  return [lines, count, n](std::string_view bytes, bool at_start) {
    return lines->walk(bytes, at_start,
                       [&](std::string_view line, size_t begin, size_t) -> std::optional<size_t> {
                         // The count rises only for lines that pass the first test. With n = 2 and
                         // turns beginning at 0, 400 and 900, the walk counts 900 as the first and
                         // returns 400.
                         if (is_user_message_line(line) && ++*count == n) return begin;
                         return std::nullopt;
                       });
  };
}

// Walking back from the newest line: just past the newest line whose "id" is
// one of `ids`.
TailFinder find_known_event_end(std::unordered_set<std::string> ids) {
  auto lines = std::make_shared<detail::BackwardLines>();
  auto known = std::make_shared<const std::unordered_set<std::string>>(std::move(ids));
  return [lines, known](std::string_view bytes, bool at_start) {
    return lines->walk(
        bytes, at_start, [&](std::string_view line, size_t, size_t end) -> std::optional<size_t> {
          auto read = read_log_line(
              line, [](std::string_view t) { return json::from_str<EventIdLine>(t); });
          // The cut skips the line feed after the match. A last line without one ends at the end
          // of the bytes, say 120 of 120, and the minimum keeps the cut at 120, where substr gives
          // an empty rest; 121 would make it throw.
          if (read && known->contains(read->id)) return std::min(end + 1, bytes.size());
          return std::nullopt;
        });
  };
}

// The job is held by reference and lives in the calling coroutine's frame, so callers must await
// this to the end. Two layers of result come back: a failure to run the job is passed on by
// CO_TRY, and the job's own result is returned as it is.
template <class F>
auto run_blocking(F& job) -> asio::awaitable<std::invoke_result_t<F&>> {
  auto r_or = co_await runtime::spawn_blocking([&job] { return job(); });
  auto r = CO_TRY(std::move(r_or));
  co_return std::move(r);
}

Result<EventPage> recent_turns_blocking(const std::string& session_id, const fs::path& path,
                                        std::optional<uint64_t> before, uint32_t turns) {
  auto file = LogFile::open_read(path);
  if (!file) {
    if (file.error() == ENOENT) return EventPage{};
    return std::unexpected(log_open_failure(file.error()));
  }
  uint64_t length = TRY(file->length());
  // An offset at or past the end of the log counts as none given. An offset of 0 leaves nothing to
  // read and gives an empty page.
  uint64_t end = before && *before < length ? *before : length;
  // Zero turns are read as one: the count is raised before it is compared, so it would never equal
  // 0 and the scan would run back to the start of the log.
  TailFinder finder = find_turn_start(turns == 0 ? 1 : turns);
  TailScan scan = TRY(scan_log_tail(*file, end, kTurnsWindow, finder));
  // No cut means the scan reached the start with fewer turns than asked for, so the page takes
  // everything.
  size_t cut = scan.cut.value_or(0);
  EventPage page;
  page.events = parse_log_events(session_id, std::string_view(scan.bytes).substr(cut));
  // A window starting at 1000 with its cut at 250 gives 1250, which passed back as `before` ends
  // the next page where this one begins. At 0 nothing is older, and the field stays unset.
  if (uint64_t older = scan.start + cut; older != 0) page.older_before = older;
  return page;
}

Result<std::optional<std::vector<AgentEvent>>> events_since_blocking(
    const std::string& session_id, const fs::path& path, const std::vector<std::string>& ids) {
  using Answer = std::optional<std::vector<AgentEvent>>;
  auto file = LogFile::open_read(path);
  if (!file) {
    if (file.error() == ENOENT) return Answer();
    return std::unexpected(log_open_failure(file.error()));
  }
  uint64_t length = TRY(file->length());
  // With no ids nothing is found: the whole log is read, and the answer is none.
  TailFinder finder = find_known_event_end(std::unordered_set<std::string>(ids.begin(), ids.end()));
  TailScan scan = TRY(scan_log_tail(*file, length, kSinceWindow, finder));
  // None tells the caller that no given id is in the log. A known newest event gives an empty list
  // instead.
  if (!scan.cut) return Answer();
  return Answer(parse_log_events(session_id, std::string_view(scan.bytes).substr(*scan.cut)));
}

Result<std::vector<AgentEvent>> events_with_blocking(const fs::path& path, const std::string& key,
                                                     const std::vector<std::string>& values) {
  std::vector<AgentEvent> out;
  auto file = LogFile::open_read(path);
  if (!file) {
    if (file.error() == ENOENT) return out;
    return std::unexpected(log_open_failure(file.error()));
  }
  auto bytes = file->read_all();
  if (!bytes) return std::unexpected(with_cause("could not open session file", bytes.error()));
  // Checked after the read, so a log that cannot be read is an error even when no values are asked
  // for.
  if (values.empty()) return out;
  std::vector<std::string> needles;
  // Key callId with value a1 looks for "callId":"a1", with no space after the colon and at
  // whatever depth it stands. Only the value goes through json_string_body; the key is used as
  // given.
  for (const auto& value : values)
    needles.push_back("\"" + key + "\":\"" + detail::json_string_body(value) + "\"");
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    bool wanted = false;
    for (const auto& n : needles) {
      if (line.find(n) != std::string_view::npos) {
        wanted = true;
        // One match is enough, so a line holding several of the values is returned once.
        break;
      }
    }
    if (!wanted) continue;
    if (auto event = read_event_line(line)) out.push_back(std::move(*event));
  }
  return out;
}

}  // namespace

std::optional<AgentEvent> read_event_line(std::string_view line) {
  // For {"id":"a{"id":"b",...} the whole line fails to read, and the second try starts at offset
  // 8, giving event b and dropping the stump.
  return read_log_line(line, [](std::string_view t) { return records::read_agent_event(t); });
}

std::vector<AgentEvent> parse_log_events(std::string_view session_id, std::string_view bytes) {
  std::vector<AgentEvent> events;
  size_t unreadable = 0;
  while (!bytes.empty()) {
    size_t lf = bytes.find('\n');
    std::string_view line = bytes.substr(0, lf);
    bytes = lf == std::string_view::npos ? std::string_view() : bytes.substr(lf + 1);
    // Blank lines are passed over before the count, so they are not reported as unreadable.
    if (detail::is_blank_line(line)) continue;
    if (auto event = read_event_line(line)) {
      events.push_back(std::move(*event));
    } else {
      ++unreadable;
    }
  }
  if (unreadable != 0) {
    log_line("[session log] " + log_safe(session_id) + ": skipped " + std::to_string(unreadable) +
             " unreadable line(s)");
  }
  return events;
}

// After each pass `bytes` holds the file from `start` up to `end`. With end 1000 and window 100
// the reads begin at 900, 700, 300 and 0, each fetching only what is not yet held. Callers keep
// `end` within the file's length.
Result<TailScan> scan_log_tail(const LogFile& file, uint64_t end, uint64_t window,
                               const TailFinder& finder) {
  TailScan scan;
  scan.start = end;
  while (true) {
    // Compared before subtracting, as the unsigned difference would wrap round below 0.
    uint64_t from = window > scan.start ? 0 : scan.start - window;
    size_t size = static_cast<size_t>(scan.start - from);
    std::string bytes(size, '\0');
    TRY(file.read_exact_at(from, bytes.data(), size));
    bytes += scan.bytes;
    scan.bytes = std::move(bytes);
    scan.start = from;
    window *= 2;
    // Offsets found in an earlier pass no longer fit, since older bytes were put in front. The
    // flag tells the finder that the first byte now begins a line rather than perhaps the middle
    // of one.
    scan.cut = finder(scan.bytes, scan.start == 0);
    if (scan.cut || scan.start == 0) return scan;
  }
}

bool is_user_message_line(std::string_view line) {
  // A cheap text search spares most other lines the parse. It can also hit the same text nested
  // elsewhere, so the parsed fields decide; messages that are queued or carry a non-null subagent
  // start no turn.
  if (line.size() < kUserMessageType.size() ||
      line.find(kUserMessageType) == std::string_view::npos)
    return false;
  auto probe = read_log_line(line, [](std::string_view t) { return json::from_str<TurnProbe>(t); });
  return probe && !probe->subagent && probe->payload.type == "user_message" &&
         !probe->payload.queued;
}

asio::awaitable<Result<std::vector<AgentEvent>>> read_session_events(std::string session_id) {
  auto path_or = co_await session_log_path(session_id);
  auto path = CO_TRY(std::move(path_or));
  auto job = [&]() -> Result<std::vector<AgentEvent>> {
    auto file = LogFile::open_read(path);
    if (!file) {
      if (file.error() == ENOENT) return std::vector<AgentEvent>();
      return std::unexpected(log_open_failure(file.error()));
    }
    auto bytes = file->read_all();
    if (!bytes) return std::unexpected(with_cause("could not open session file", bytes.error()));
    return parse_log_events(session_id, *bytes);
  };
  co_return co_await run_blocking(job);
}

asio::awaitable<Result<EventPage>> read_recent_turns(std::string session_id,
                                                     std::optional<uint64_t> before,
                                                     uint32_t turns) {
  auto path_or = co_await session_log_path(session_id);
  auto path = CO_TRY(std::move(path_or));
  auto job = [&] { return recent_turns_blocking(session_id, path, before, turns); };
  co_return co_await run_blocking(job);
}

asio::awaitable<Result<std::optional<std::vector<AgentEvent>>>> read_events_since(
    std::string session_id, std::vector<std::string> ids) {
  auto path_or = co_await session_log_path(session_id);
  auto path = CO_TRY(std::move(path_or));
  auto job = [&] { return events_since_blocking(session_id, path, ids); };
  co_return co_await run_blocking(job);
}

asio::awaitable<Result<std::vector<AgentEvent>>> read_call_events(
    std::string session_id, std::vector<std::string> call_ids) {
  auto path_or = co_await session_log_path(session_id);
  auto path = CO_TRY(std::move(path_or));
  auto job = [&] { return events_with_blocking(path, "callId", call_ids); };
  co_return co_await run_blocking(job);
}

asio::awaitable<Result<std::vector<AgentEvent>>> read_events_with(std::string session_id,
                                                                  std::string key,
                                                                  std::vector<std::string> values) {
  auto path_or = co_await session_log_path(session_id);
  auto path = CO_TRY(std::move(path_or));
  auto job = [&] { return events_with_blocking(path, key, values); };
  co_return co_await run_blocking(job);
}

}  // namespace nolm::store
