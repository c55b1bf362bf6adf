/*
 * Reads the picture and recording events of a session log one page at a time, newest first.
 * read_attachment_events resolves the log's path and hands attachments_blocking to spawn_blocking;
 * there the tail of the file is scanned with find_media_turn_start choosing where the page begins,
 * and select_page_events parses the lines from that point on. Substring tests on the raw line come
 * before JSON parsing. has_media_hint serves both the count and the selection, so a line that
 * counts towards a page is also kept on it.
 */
#include "store/session_attachments.h"

#include <cerrno>
#include <unordered_set>
#include <vector>

#include "runtime/blocking.h"
#include "store/log_file.h"
#include "store/session_index.h"
#include "store/tail_lines.h"

namespace nolm::store {

namespace {

using records::AgentEvent;

// The brace after the bracket leaves out an empty list: "images":[] does not match.
constexpr std::string_view kImagesStart = "\"images\":[{";
constexpr std::string_view kRecordings = "/recordings/";
constexpr std::string_view kMp4 = ".mp4";
// The quotes are part of the match: inside a JSON string the closing quote would follow a
// backslash, so text that merely quotes the name does not match.
constexpr std::string_view kToolCallStarted = "\"tool_call_started\"";

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool has_media_hint(std::string_view line) {
  return (line.size() > 10 && contains(line, kImagesStart)) ||
         (contains(line, kRecordings) && contains(line, kMp4));
}

// One mention of the folder makes every ".mp4" in the text count, wherever it stands:
// "/recordings/a.mp4 and b.mp4" gives 2.
uint64_t recordings_in(std::string_view text) {
  if (!contains(text, kRecordings)) return 0;
  uint64_t n = 0;
  for (size_t at = text.find(kMp4); at != std::string_view::npos; at = text.find(kMp4, at + 4)) ++n;
  return n;
}

// A user message's text is not searched, so one that only names a recording passes the hint but
// counts 0.
uint64_t media_of(const AgentEvent& event) {
  if (const auto* m = std::get_if<records::UserMessage>(&event.payload)) return m->images.size();
  if (const auto* t = std::get_if<records::AssistantText>(&event.payload))
    return recordings_in(t->text);
  if (const auto* c = std::get_if<records::ToolCallCompleted>(&event.payload))
    return c->result.images.size() + recordings_in(c->result.text);
  return 0;
}

// Works in two passes, because a call's start precedes its completion: the starts are set aside
// until it is known which calls returned images.
std::vector<AgentEvent> select_page_events(std::string_view bytes) {
  std::vector<MarkedEvent> marked;
  while (!bytes.empty()) {
    size_t lf = bytes.find('\n');
    std::string_view line = bytes.substr(0, lf);
    bytes = lf == std::string_view::npos ? std::string_view() : bytes.substr(lf + 1);
    bool started = contains(line, kToolCallStarted);
    // "nolm" is looked for in the whole line, not only in the tool's name.
    bool keep = has_media_hint(line) || (started && contains(line, "nolm"));
    if (!keep && !started) continue;
    if (auto event = read_event_line(line)) marked.push_back({keep, std::move(*event)});
  }
  std::unordered_set<std::string> with_images;
  for (const auto& [keep, e] : marked) {
    const auto* done = std::get_if<records::ToolCallCompleted>(&e.payload);
    if (done && !done->result.images.empty()) with_images.insert(done->call_id);
  }
  return keep_attachment_events(std::move(marked), with_images);
}

Result<EventPage> attachments_blocking(const fs::path& path, uint64_t before, uint32_t limit) {
  auto file = LogFile::open_read(path);
  if (!file) {
    if (file.error() == ENOENT) return EventPage{};
    return std::unexpected(log_open_failure(file.error()));
  }
  uint64_t length = TRY(file->length());
  uint64_t end = before < length ? before : length;
  // With 0 the finder would stop at the newest user message even if its turn held no media.
  const uint64_t wanted = limit == 0 ? 1 : limit;
  TailFinder finder = [wanted](std::string_view bytes, bool at_start) {
    return find_media_turn_start(bytes, at_start, wanted);
  };
  TailScan scan = TRY(scan_log_tail(*file, end, kTurnsWindow, finder));
  // Without a cut the page takes all the scanned bytes.
  size_t cut = scan.cut.value_or(0);
  EventPage page;
  page.events = select_page_events(std::string_view(scan.bytes).substr(cut));
  // The file position of the page's first byte, to be passed as the next `before`: a scan from
  // 8192 cut at 300 gives 8492. Position 0 is the start of the log, so no older page is named.
  if (uint64_t older = scan.start + cut; older != 0) page.older_before = older;
  return page;
}

}  // namespace

uint64_t media_count(std::string_view line) {
  if (!has_media_hint(line)) return 0;
  auto event = read_event_line(line);
  return event ? media_of(*event) : 0;
}

std::optional<size_t> find_media_turn_start(std::string_view bytes, bool at_start, uint64_t n) {
  // Every window is counted afresh, so a line is never counted twice.
  detail::BackwardLines lines;
  uint64_t total = 0;
  return lines.walk(bytes, at_start,
                    [&](std::string_view line, size_t begin, size_t) -> std::optional<size_t> {
                      // Added before the test below, since a message's own images belong to the
                      // turn it begins.
                      total += media_count(line);
                      // The count may be reached in the middle of a turn; the walk then goes on to
                      // that turn's user message. With n = 3 and turns of 2 and 2 items, the cut
                      // is at the older turn and the page holds 4.
                      if (total >= n && is_user_message_line(line)) return begin;
                      return std::nullopt;
                    });
}

asio::awaitable<Result<EventPage>> read_attachment_events(std::string session_id, uint64_t before,
                                                          uint32_t limit) {
  auto path_or = co_await session_log_path(std::move(session_id));
  auto path = CO_TRY(std::move(path_or));
  // Refers to this coroutine's path and parameters, so it has to be awaited here and must not
  // outlive the frame.
  auto job = [&] { return attachments_blocking(path, before, limit); };
  auto page_or = co_await runtime::spawn_blocking(job);
  auto page = CO_TRY(std::move(page_or));
  co_return std::move(page);
}

std::vector<AgentEvent> keep_attachment_events(std::vector<MarkedEvent> events,
                                               const std::unordered_set<std::string>& image_calls) {
  std::vector<AgentEvent> out;
  for (auto& [keep, e] : events) {
    if (!keep) {
      if (image_calls.empty()) continue;
      const auto* start = std::get_if<records::ToolCallStarted>(&e.payload);
      if (!start || !image_calls.contains(start->call_id)) continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace nolm::store
