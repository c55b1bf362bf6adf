#pragma once
// The note that tells the agent now running a bot what the bot's earlier
// chats said: text only (the user's messages and the bot's replies), the
// newest within 30000 bytes, with the chats' log files and the tasks the
// bot started that are still open. The text is pure so that tests can feed
// it events.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/agent_event.h"
#include "records/session_index_item.h"

namespace nolm::bots {

namespace asio = boost::asio;

// One chat's lines: a review Nolm asked for ("Review:" kickoffs) and all it
// caused up to the next user message are left out, as are subagents and
// kickoffs; passed messages as they came, the user's after "User: ", the
// bot's visible replies after "You: ".
std::vector<std::string> bot_chat_lines(const std::vector<records::AgentEvent>& events);
// One mark an event: a review prompt Nolm sent (a kickoff beginning
// "Review:"). The message alone; bot_chat_lines also leaves out what it caused.
std::vector<bool> review_prompt_marks(const std::vector<records::AgentEvent>& events);

struct NoteChat {
  records::HarnessKind harness;
  std::vector<records::AgentEvent> events;
  std::optional<std::string> log_path;  // none: left out of the list
};
struct OpenTask {
  std::string session_id;
  std::string title;
};
std::string bot_note_text(const records::HarnessKind& harness, const std::vector<NoteChat>& chats,
                          const std::vector<OpenTask>& tasks);

// The note for the bot moved to `harness`, over its chats oldest first.
// Never fails: an unreadable log counts as empty, a path that cannot be
// formed is left out, a failed listing gives no open tasks.
asio::awaitable<std::string> bot_handover_note(records::HarnessKind harness,
                                               std::vector<records::SessionIndexItem> chats);

}  // namespace nolm::bots
