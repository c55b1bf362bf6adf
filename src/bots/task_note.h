#pragma once
// The note that tells an agent taking over a moved task what happened
// before it came: the conversation since that agent last had the task (or
// all of it, for an agent new to it), each tool call as one line, the
// middle cut when it is long. The pieces are pure so that tests can feed
// them a log.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/agent_event.h"
#include "records/session_index_item.h"

namespace nolm::bots {

// The newest switch of agents in a session's log, as far as it still
// applies to the session's harness.
struct LastSwitch {
  std::optional<records::AgentSwitched> event;  // none: a reply of the harness came first
  bool seen_after = false;  // a message or turn end of the harness lies after it
  bool own_reply_first = false;
};
LastSwitch last_switch(const records::HarnessKind& harness,
                       const std::vector<records::AgentEvent>& events);

// "- ran …", "- edited …" and so on, one blank for each run of white space,
// at most 200 characters and "…".
std::string tool_use_summary(const records::ToolCallStarted& call, std::string_view cwd);

struct KeptLines {
  std::vector<std::string> lines;
  bool cut = false;
};
// The newest lines within `budget` bytes; the first that does not fit
// keeps its tail after "…".
KeptLines keep_tail(const std::vector<std::string>& lines, size_t budget);
// All lines within `total` bytes; otherwise the oldest within `head`, "[…]"
// and the newest within the rest.
KeptLines fit_messages(const std::vector<std::string>& lines, size_t head, size_t total);

// Every "</tag>" written "<\/tag>", so quoted text cannot close the quote.
std::string escape_closing_tag(std::string_view text, std::string_view tag);

// The note for `entry`'s harness after `switched` brought the task to it.
std::string task_note_text(const records::SessionIndexItem& entry,
                           const std::vector<records::AgentEvent>& events,
                           const records::AgentSwitched& switched, std::string_view log_path);

}  // namespace nolm::bots
