#pragma once
// Subagent runs of a session (and of further sessions), newest first, a page
// at a time, read from the logs backwards: each subagent's start paired with
// its end, which is met first and waits until the start is read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "json/codec.h"

namespace nolm::store {

namespace asio = boost::asio;

struct SubagentRun {
  std::string id;  // the event's subagent id
  std::string session_id;
  std::optional<std::string> task_id;
  std::optional<std::string> label;
  std::optional<std::string> description;
  std::string started_at;
  std::optional<std::string> ended_at;  // none while running or when the end was not seen

  friend bool operator==(const SubagentRun&, const SubagentRun&) = default;
};
NOLM_JSON_RECORD(SubagentRun, "SubagentRun", field("id", &SubagentRun::id),
                 field("sessionId", &SubagentRun::session_id),
                 field("taskId", &SubagentRun::task_id), field("label", &SubagentRun::label),
                 field("description", &SubagentRun::description),
                 field("startedAt", &SubagentRun::started_at),
                 field("endedAt", &SubagentRun::ended_at))

// A subagent id and the time of its end, as a two-element array.
using SeenEnd = std::pair<std::string, std::string>;

// Where the next page continues: the index into the sessions (the session
// itself is 0, then `also` in order), the position before which its log is
// read on, and the ends already seen whose starts were not reached.
struct SubagentCursor {
  uint32_t session = 0;
  std::optional<uint64_t> before;
  std::vector<SeenEnd> ends;

  friend bool operator==(const SubagentCursor&, const SubagentCursor&) = default;
};
NOLM_JSON_RECORD(SubagentCursor, "SubagentCursor", field("session", &SubagentCursor::session),
                 field("before", &SubagentCursor::before), field("ends", &SubagentCursor::ends))

struct SubagentRunPage {
  std::vector<SubagentRun> runs;       // in the order found
  std::optional<SubagentCursor> next;  // none once every session was read to its start

  friend bool operator==(const SubagentRunPage&, const SubagentRunPage&) = default;
};
NOLM_JSON_RECORD(SubagentRunPage, "SubagentRunPage", field("runs", &SubagentRunPage::runs),
                 field("next", &SubagentRunPage::next))

// Fixed piece size of the backward read.
inline constexpr uint64_t kSubagentPiece = 262144;

// Up to `limit` finished runs (0 counts as 1) and the running ones among
// them; with `live`, reads on past the limit, adding only running runs, until
// the start of every live subagent has been read.
asio::awaitable<Result<SubagentRunPage>> list_subagent_runs(
    std::string session_id, std::vector<std::string> also, std::optional<SubagentCursor> cursor,
    uint32_t limit, std::optional<std::vector<std::string>> live);

// Applies one line read backwards: a start becomes a run (with its end from
// `ends` when seen), a codex completion a finished run, another completion
// an entry of `ends`. True when it added a finished run.
bool apply_subagent_line(std::string_view session_id, std::string_view line,
                         std::unordered_map<std::string, std::string>& ends,
                         std::unordered_set<std::string>& live, std::vector<SubagentRun>& runs);

}  // namespace nolm::store
