#pragma once
// Appending to a session's event log ("sessions/<id>.jsonl", one event per
// line, oldest first) and finding the number of its next event.
//
// The store takes no lock: appends to one log must not overlap, which the
// session engine guarantees by holding the session's log lock from taking
// the number until the append returns. Readers take no lock either and
// tolerate a torn last line.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/fault.h"
#include "base/result.h"

namespace nolm::records {
struct AgentEvent;
}

namespace nolm::store {

namespace fs = std::filesystem;
namespace asio = boost::asio;

class LogFile;

// Masks known secrets in the payload, then appends the event's line. The
// sessions folder and the log are created when missing; a session id that
// that check_log_id refuses is refused, as by session_log_path.
asio::awaitable<FaultResult<>> append_session_event(records::AgentEvent event);

// One larger than the largest readable "seq" of the log; 0 for a missing or
// empty log. Reads the whole log each call.
asio::awaitable<Result<uint64_t>> next_event_seq(std::string session_id);

// The blocking job of an append: opens (creating the folder and file when
// missing), ends a torn last line with a line feed, then writes `line` in one
// write. Nothing is flushed to disk.
FaultResult<> append_log_line(const fs::path& sessions_dir, const fs::path& log_path,
                              std::string_view line);

// The blocking job of next_event_seq: the largest readable "seq" of the file
// from its start, or none.
Result<std::optional<uint64_t>> read_max_seq(LogFile& file);

}  // namespace nolm::store
