#pragma once
// Reading a session's event log back: the whole log, a page of its most
// recent turns before a position, the events after the newest one a client
// holds, and the events of given tool calls. None of these takes a lock or
// changes the log; a torn last line is skipped or recovered from.
//
// Recent history is read from the end in windows that double with each pass,
// each byte at most once, so a page near the end costs one window.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "json/codec.h"
#include "records/agent_event.h"

namespace nolm::store {

namespace asio = boost::asio;

class LogFile;

// A page of one session's events in log order. `older_before` is the byte
// position of the page's first line, to be passed back as `before` for the
// page before it; none when the page begins at the start of the log.
struct EventPage {
  std::vector<records::AgentEvent> events;
  std::optional<uint64_t> older_before;

  friend bool operator==(const EventPage&, const EventPage&) = default;
};
NOLM_JSON_RECORD(EventPage, "EventPage", field("events", &EventPage::events),
                 field("olderBefore", &EventPage::older_before))

// First windows of the tail reads.
inline constexpr uint64_t kTurnsWindow = 262144;
inline constexpr uint64_t kSinceWindow = 65536;

// Every readable event, in log order; empty for a missing log.
asio::awaitable<Result<std::vector<records::AgentEvent>>> read_session_events(
    std::string session_id);

// The events of the last `turns` turns (0 counts as 1) that begin before
// `before` (none: the end of the log).
asio::awaitable<Result<EventPage>> read_recent_turns(std::string session_id,
                                                     std::optional<uint64_t> before,
                                                     uint32_t turns);

// The events after the newest line whose "id" is one of `ids`; none when no
// line has such an id or the log is missing.
asio::awaitable<Result<std::optional<std::vector<records::AgentEvent>>>> read_events_since(
    std::string session_id, std::vector<std::string> ids);

// The events whose line holds "callId" with one of `call_ids`, in log order.
// Such lines that do not read are dropped without a note.
asio::awaitable<Result<std::vector<records::AgentEvent>>> read_call_events(
    std::string session_id, std::vector<std::string> call_ids);

// The events whose line holds the pair `key`:`value` (the value as a JSON
// text) for one of `values`, in log order; found without parsing the other
// lines. Such lines that do not read are dropped without a note.
asio::awaitable<Result<std::vector<records::AgentEvent>>> read_events_with(
    std::string session_id, std::string key, std::vector<std::string> values);

// The readable events of whole lines, in order. Blank lines are ignored;
// unreadable ones are counted and noted once on standard error as
// "[session log] <id>: skipped <n> unreadable line(s)".
std::vector<records::AgentEvent> parse_log_events(std::string_view session_id,
                                                  std::string_view bytes);

// One log line's event, read as every reader of the log reads a line; none
// when it does not read.
std::optional<records::AgentEvent> read_event_line(std::string_view line);

// A finder looks at the bytes collected so far (and whether they begin at the
// start of the file) and gives the offset to cut them at, or none to read
// further back. It must not look at the first line unless they begin at the
// start: that line may begin before them.
using TailFinder = std::function<std::optional<size_t>(std::string_view bytes, bool at_start)>;

struct TailScan {
  uint64_t start = 0;  // file position of bytes[0]
  std::optional<size_t> cut;
  std::string bytes;  // the file from `start` to the end position
};

// Reads backwards from `end` (exclusive) in windows of `window` bytes that
// double each pass, until the finder gives a cut or the start is reached.
// Failures are the system's error alone.
Result<TailScan> scan_log_tail(const LogFile& file, uint64_t end, uint64_t window,
                               const TailFinder& finder);

// A line of a user message to the session's own agent that was not queued:
// the start of a turn.
bool is_user_message_line(std::string_view line);

}  // namespace nolm::store
