#pragma once
// A session's attachments read from its log a page at a time, going back:
// the events that carry pictures or recordings, the starts of calls of
// Nolm's own tools, and the start of every other call whose completion on
// the page returned a picture.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "store/session_log_reader.h"

namespace nolm::store {

// Whole turns going back from `before` (a position beyond the end reads from
// the end) until they hold at least `limit` media items (0 counts as 1).
asio::awaitable<Result<EventPage>> read_attachment_events(std::string session_id, uint64_t before,
                                                          uint32_t limit);

// The finder of read_attachment_events: the offset of the user message that
// begins the newest whole turns holding at least `n` media items, or none to
// read further back (also when the bytes' first line may begin before them).
std::optional<size_t> find_media_turn_start(std::string_view bytes, bool at_start, uint64_t n);

// An event read for the attachments, kept for its own sake or only when it
// starts a call that returned pictures.
struct MarkedEvent {
  bool keep = false;
  records::AgentEvent event;
};
// In order: the kept events, and the starts of calls whose id is one of
// `image_calls` (exact bytes); the marks dropped.
std::vector<records::AgentEvent> keep_attachment_events(
    std::vector<MarkedEvent> events, const std::unordered_set<std::string>& image_calls);

// The pictures and recordings one line carries: a message's images, a tool
// result's images, and the ".mp4" files of a text that names "/recordings/".
// 0 for a line without such a hint or that does not read.
uint64_t media_count(std::string_view line);

}  // namespace nolm::store
