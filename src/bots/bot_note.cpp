/*
 * Builds the text placed ahead of the user's message when a bot is moved to another harness, so
 * the new agent can carry on the conversation. bot_handover_note collects each chat's events and
 * log path and the open tasks, and bot_note_text turns them into one string. On the way
 * bot_chat_lines reduces events to plain lines, and keep_tail shortens them to a budget.
 */
#include "bots/bot_note.h"

#include <algorithm>

#include "base/unicode.h"
#include "base/visible_text.h"
#include "bots/task_note.h"
#include "bots/task_updates.h"
#include "harness/harness_names.h"
#include "store/session_log_reader.h"
#include "store/session_queries.h"

namespace nolm::bots {

namespace {

// Limits the transcript alone; the log paths, the task list and the fixed wording come on top.
constexpr size_t kBudget = 30000;

}  // namespace

std::vector<bool> review_prompt_marks(const std::vector<records::AgentEvent>& events) {
  std::vector<bool> marks;
  // There is one mark per event, at the same index, which bot_chat_lines relies on. A message the
  // user typed that begins with "Review:" is not marked, as kickoff must be set too.
  marks.reserve(events.size());
  for (const auto& event : events) {
    const auto* user = std::get_if<records::UserMessage>(&event.payload);
    marks.push_back(user && user->kickoff && user->text.starts_with("Review:"));
  }
  return marks;
}

std::vector<std::string> bot_chat_lines(const std::vector<records::AgentEvent>& events) {
  std::vector<std::string> lines;
  const std::vector<bool> reviews = review_prompt_marks(events);
  bool in_review = false;
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& event = events[i];
    // A review lasts up to the next user message.
    if (std::holds_alternative<records::UserMessage>(event.payload)) in_review = reviews[i];
    if (in_review || event.subagent) continue;
    if (const auto* user = std::get_if<records::UserMessage>(&event.payload)) {
      if (user->kickoff) continue;
      std::string text(trim_white_space(user->text));
      // A message with a sender record goes in without the "User: " label, so its words are not
      // credited to the user.
      lines.push_back(user->from ? std::move(text) : "User: " + text);
    } else if (const auto* said = std::get_if<records::AssistantText>(&event.payload)) {
      if (has_visible_text(said->text))
        lines.push_back("You: " + std::string(trim_white_space(said->text)));
    }
  }
  return lines;
}

std::string bot_note_text(const records::HarnessKind& harness, const std::vector<NoteChat>& chats,
                          const std::vector<OpenTask>& tasks) {
  std::vector<std::string> lines;
  std::string logs;
  // The chats have to come oldest first, since the note tells the bot that they do.
  for (const auto& chat : chats) {
    lines.push_back("[on " + harness::harness_label(chat.harness) + "]");
    std::ranges::move(bot_chat_lines(chat.events), std::back_inserter(lines));
    if (chat.log_path) logs += (logs.empty() ? "- " : "\n- ") + *chat.log_path;
  }
  KeptLines kept = keep_tail(lines, kBudget);
  std::string transcript;
  for (const auto& line : kept.lines) transcript += (transcript.empty() ? "" : "\n\n") + line;
  // A message containing the closing tag would otherwise end the conversation block early, and the
  // rest would read as text outside it.
  transcript = escape_closing_tag(transcript, "conversation");
  std::string open;
  for (const auto& task : tasks) {
    // A title is the agent's choice: cleaned, it cannot end Nolm's note early.
    open += "\n- \"" + clean_task_title(task.title) + "\" (" + task.session_id + ")";
  }
  if (!open.empty()) open = "\n\nTasks you started that are still open:" + open;
  // The string ends right where the user's message belongs, so the caller has to append that
  // message directly.
  return "[Nolm: the user just moved you, this bot, to " + harness::harness_label(harness) +
         ". You are the same bot, with the same instructions and memory; only the agent running "
         "you changed. Below is the conversation so far, oldest first, text only. " +
         (kept.cut ? "Older messages are left out. " : "") +
         "The full logs, one JSON event per line, are:\n" + logs + open +
         "\n\nCarry on as if you had been here all along, and don't mention this "
         "note.]\n\n<conversation>\n" +
         transcript + "\n</conversation>\n\nThe user's new message:\n\n";
}

asio::awaitable<std::string> bot_handover_note(records::HarnessKind harness,
                                               std::vector<records::SessionIndexItem> chats) {
  std::vector<NoteChat> read;
  for (const auto& chat : chats) {
    NoteChat note{.harness = chat.harness, .events = {}, .log_path = std::nullopt};
    // An unreadable log leaves the events empty; the chat still gets its harness heading, and the
    // note is made anyway.
    if (auto events = co_await store::read_session_events(chat.session_id))
      note.events = std::move(*events);
    if (auto path = co_await store::session_log_path(chat.session_id))
      note.log_path = path->string();
    read.push_back(std::move(note));
  }
  std::vector<OpenTask> tasks;
  if (auto open = co_await store::list_sessions_by_archived(false)) {
    for (const auto& session : *open) {
      if (!session.parent_session_id) continue;
      // Only direct children of the given chats are listed; a task started by another task is not.
      // If the session list cannot be read, the note has no task section.
      if (std::ranges::none_of(chats, [&](const records::SessionIndexItem& chat) {
            return chat.session_id == *session.parent_session_id;
          }))
        continue;
      tasks.push_back(OpenTask{session.session_id, session.title});
    }
  }
  co_return bot_note_text(harness, read, tasks);
}

}  // namespace nolm::bots
