#pragma once
// The latest activity of a session from its events (oldest first): the text
// of its latest reply, a one-line preview of what happened last, and how many
// replies came after the user last wrote. Pure computation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/agent_event.h"

namespace nolm::store {

struct ActivitySummary {
  std::optional<std::string> reply;    // the newest assistant text that shows anything
  std::optional<std::string> preview;  // flattened reply, "You: …" or "Reacted … to …"
  uint32_t replies_since_user = 0;

  friend bool operator==(const ActivitySummary&, const ActivitySummary&) = default;
};

// Subagent events and review stretches (a kickoff "Review:" message and what
// follows it up to the next message) are left out.
ActivitySummary summarize_latest_activity(const std::vector<records::AgentEvent>& events);

// A message in brief: its text with white space collapsed and cut to
// `limit` characters, else its number of images, else nothing.
using MessageGist = std::variant<std::monostate, std::string, uint64_t>;
MessageGist message_gist(std::string_view text, uint64_t images, size_t limit);

// The text when it has at most `limit` user-perceived characters; otherwise
// cut (back to a space when that falls inside a word) and ended with "…".
std::string truncate_graphemes(std::string_view text, size_t limit);

// The line without its leading white space, headings markers ("#" to
// "######" and a space) and quote markers (">").
std::string_view strip_line_markers(std::string_view line);

// An assistant text as one plain line: no code blocks, line markers,
// emphasis, backquotes or link targets, white space collapsed, cut to 200.
std::string flatten_markdown(std::string_view text);

}  // namespace nolm::store
