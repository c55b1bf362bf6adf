/*
 * Reads session logs from the end towards the start, so a subagent's end is met before its start
 * and is parked in a map until then. list_subagent_runs takes the sessions in order and runs
 * scan_session on each as a blocking job; that cuts the log into lines and passes them to
 * apply_subagent_line, which does the pairing. One Listing carries the page through all of it.
 * When the page fills, the cursor records the position and the parked ends with which the next
 * call resumes.
 */
#include "store/subagent_runs.h"

#include <algorithm>
#include <cerrno>

#include "records/agent_event.h"
#include "runtime/blocking.h"
#include "store/log_file.h"
#include "store/session_index.h"

namespace nolm::store {

namespace {

// The JSON quotes are part of the markers, so the search before parsing matches a whole string;
// the parsed payload still decides.
constexpr std::string_view kStarted = "\"subagent_started\"";
constexpr std::string_view kCompleted = "\"subagent_completed\"";

using EndMap = std::unordered_map<std::string, std::string>;

std::vector<SeenEnd> ends_of(const EndMap& ends) {
  std::vector<SeenEnd> out(ends.begin(), ends.end());
  std::sort(out.begin(), out.end());  // any order would do; this one is stable
  return out;
}

// The state of one call, carried from session to session.
struct Listing {
  // Ids the scan still waits for; a start or a completion with that subagent id takes it out.
  std::unordered_set<std::string> live;
  EndMap ends;
  uint32_t limit = 1;
  // Counted across sessions, so the limit holds for the page and not for each log.
  uint32_t finished = 0;
  std::vector<SubagentRun> runs;
  std::optional<SubagentCursor> next;
};

// The resume point taken when the limit was reached, kept while the scan reads on for live ids.
// The next page starts from here, so finished runs passed over in the meantime are met again.
struct Held {
  uint64_t before;
  EndMap ends;
};

// Reads one session's log backwards from `end`; true when the page is done
// (`next` is then set).
Result<bool> scan_session(Listing& l, uint32_t index, const std::string& session_id,
                          const LogFile& file, uint64_t end) {
  std::optional<Held> held;
  auto stop_at = [&](uint64_t before, const EndMap& ends) {
    l.next = SubagentCursor{index, before, ends_of(ends)};
    return true;
  };
  // One line, newest first; true when the page is done.
  auto step = [&](std::string_view line, uint64_t line_at) {
    if (!held) {
      if (apply_subagent_line(session_id, line, l.ends, l.live, l.runs)) ++l.finished;
      // With a limit of 2, the second finished run fills the page. Its line's start becomes
      // `before`, which is exclusive, so the next page does not read that line again.
      if (l.finished >= l.limit) {
        if (l.live.empty()) return stop_at(line_at, l.ends);
        held = Held{line_at, l.ends};
      }
      return false;
    }
    // Past the limit only runs without an end are kept. l.ends goes on changing here, which is why
    // `held` has a copy of its own.
    std::vector<SubagentRun> found;
    apply_subagent_line(session_id, line, l.ends, l.live, found);
    for (auto& run : found) {
      if (!run.ended_at) l.runs.push_back(std::move(run));
    }
    return l.live.empty() && stop_at(held->before, held->ends);
  };
  // The start of a line that began in an earlier piece: the pieces it spans,
  // latest in the file first. Kept apart and joined once, when the line's
  // beginning is found, so a long line is not copied again with every piece.
  std::vector<std::string> carry;
  // Declared outside the loop because `last` becomes a view into it.
  std::string joined;
  uint64_t pos = end;
  while (pos > 0) {
    // From an end of 600000 the pieces start at 337856, 75712 and 0; the last one read is shorter.
    uint64_t from = pos > kSubagentPiece ? pos - kSubagentPiece : 0;
    std::string piece(static_cast<size_t>(pos - from), '\0');
    TRY(file.read_exact_at(from, piece.data(), piece.size()));
    pos = from;
    size_t start = 0;
    // Unless the piece starts at byte 0, its text up to the first line feed may belong to a line
    // begun earlier, so it is set aside. A piece with no line feed lies wholly inside one line.
    if (from > 0) {
      size_t lf = piece.find('\n');
      if (lf == std::string::npos) {
        carry.push_back(std::move(piece));
        continue;
      }
      start = lf + 1;
    }
    std::string_view rest = std::string_view(piece).substr(start);
    uint64_t rest_at = from + start;
    // The last line of the piece, completed by the carry.
    size_t last_lf = rest.rfind('\n');
    size_t last_begin = last_lf == std::string_view::npos ? 0 : last_lf + 1;
    // Empty when the log ends with a line feed; apply_subagent_line turns such a line down by its
    // length.
    std::string_view last = rest.substr(last_begin);
    if (!carry.empty()) {
      size_t size = last.size();
      for (const std::string& part : carry) size += part.size();
      joined.clear();
      joined.reserve(size);
      joined.append(last);
      for (auto it = carry.rbegin(); it != carry.rend(); ++it) joined.append(*it);
      carry.clear();
      last = joined;
    }
    if (step(last, rest_at + last_begin)) return true;
    // The other lines of `rest`, newest first.
    for (size_t line_end = last_lf; line_end != std::string_view::npos;) {
      // For "ab\ncd\nef" the last line "ef" is done already; line_end 5 gives "cd" at 3, then
      // line_end 2 gives "ab" at 0. A line feed at offset 0 is handled apart, since line_end - 1
      // would wrap round.
      size_t lf = line_end == 0 ? std::string_view::npos : rest.rfind('\n', line_end - 1);
      size_t begin = lf == std::string_view::npos ? 0 : lf + 1;
      if (step(rest.substr(begin, line_end - begin), rest_at + begin)) return true;
      if (begin == 0) break;
      line_end = begin - 1;
    }
    // Stored without its line feed, and even when empty: the next piece's last line is completed
    // from it.
    if (start > 0) carry.emplace_back(piece, 0, start - 1);
  }
  // A held page ends with this log, even when live ids are still waiting.
  if (held) return stop_at(held->before, held->ends);
  return false;
}

}  // namespace

bool apply_subagent_line(std::string_view session_id, std::string_view line, EndMap& ends,
                         std::unordered_set<std::string>& live, std::vector<SubagentRun>& runs) {
  // The started marker is the shorter of the two, so a shorter line can hold neither.
  if (line.size() < kStarted.size()) return false;
  if (line.find(kStarted) == std::string_view::npos &&
      line.find(kCompleted) == std::string_view::npos) {
    return false;
  }
  auto event = records::read_agent_event(line);
  if (!event || !event->subagent) return false;
  const records::Subagent& sub = *event->subagent;
  live.erase(sub.id);
  if (const auto* start = std::get_if<records::SubagentStarted>(&event->payload)) {
    // The caller's live ids may be either kind, so the agent id is struck out as well.
    live.erase(start->agent_id);
    std::optional<std::string> ended;
    // The end leaves the map once paired, so a cursor made later does not carry it.
    if (auto it = ends.find(sub.id); it != ends.end()) {
      ended = std::move(it->second);
      ends.erase(it);
    }
    // Shell tasks give no run. The test comes after the erasures, so that their ids and ends do
    // not linger.
    if (start->label == "bash" || start->label == "local_bash") return false;
    SubagentRun run;
    run.id = sub.id;
    run.session_id = session_id;
    if (!start->agent_id.empty()) run.task_id = start->agent_id;
    run.label = sub.label ? sub.label : std::optional<std::string>(start->label);
    run.description = start->description;
    run.started_at = event->ts;
    run.ended_at = std::move(ended);
    bool finished = run.ended_at.has_value();
    runs.push_back(std::move(run));
    return finished;
  }
  const auto* done = std::get_if<records::SubagentCompleted>(&event->payload);
  if (!done) return false;
  // Outside codex a completion only parks its time. If an id has two before its start is reached,
  // the one nearer the start overwrites the other.
  if (event->harness.kind() != records::HarnessKind::Kind::Codex) {
    ends[sub.id] = event->ts;
    return false;
  }
  live.erase(done->agent_id);
  SubagentRun run;
  run.id = sub.id;
  run.session_id = session_id;
  if (!done->agent_id.empty()) run.task_id = done->agent_id;
  run.label = sub.label;
  // The start is not looked for, so the completion's time stands for both ends of the run.
  run.started_at = event->ts;
  run.ended_at = event->ts;
  runs.push_back(std::move(run));
  return true;
}

asio::awaitable<Result<SubagentRunPage>> list_subagent_runs(
    std::string session_id, std::vector<std::string> also, std::optional<SubagentCursor> cursor,
    uint32_t limit, std::optional<std::vector<std::string>> live) {
  std::vector<std::string> sessions;
  // A cursor stores an index into this list, so a later page needs the same ids in the same order.
  sessions.push_back(std::move(session_id));
  for (auto& id : also) sessions.push_back(std::move(id));
  Listing l;
  if (live) l.live.insert(live->begin(), live->end());
  l.limit = limit == 0 ? 1 : limit;
  uint32_t first = cursor ? cursor->session : 0;
  std::optional<uint64_t> before = cursor ? cursor->before : std::nullopt;
  if (cursor) {
    for (auto& [id, ts] : cursor->ends) l.ends[id] = ts;
  }
  for (uint32_t index = first; index < sessions.size(); ++index) {
    if (index != first) {
      // The cursor's position and ends belong to the session it names; kept on, they would cut the
      // next log short or pair ends with another session's starts.
      l.ends.clear();
      before.reset();
    }
    auto path_or = co_await session_log_path(sessions[index]);
    auto path = CO_TRY(std::move(path_or));
    const std::string& id = sessions[index];
    auto job = [&]() -> Result<bool> {
      auto file = LogFile::open_read(path);
      if (!file) {
        // A session without a log counts as read to its start, and the loop moves on.
        if (file.error() == ENOENT) return false;
        return std::unexpected(log_open_failure(file.error()));
      }
      uint64_t length = TRY(file->length());
      // A position beyond the present length falls back to the length, so the read stays inside
      // the file.
      uint64_t end = before && *before < length ? *before : length;
      return scan_session(l, index, id, *file, end);
    };
    auto done_or = co_await runtime::spawn_blocking(job);
    // Two results are unwrapped: first whether the job ran, then what the scan returned.
    auto done_job = CO_TRY(std::move(done_or));
    auto done = CO_TRY(std::move(done_job));
    if (done) break;
  }
  co_return SubagentRunPage{std::move(l.runs), std::move(l.next)};
}

}  // namespace nolm::store
