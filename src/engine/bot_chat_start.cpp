/*
 * Prepares and starts chats of a bot. kickoff_bot_chat stops the agents of the bot's other chats
 * and then either opens the chat as the bot's first or offers it a handover note made from the
 * earlier ones. begin_bot_chat sends the first message and announces the entry created by it.
 */
#include "engine/bot_chat_start.h"

#include "bots/bot_list.h"
#include "bots/bot_note.h"
#include "bots/chat_followups.h"
#include "bots/chat_opening.h"
#include "bots/session_notes.h"
#include "engine/live_sessions.h"
#include "events/event_sink.h"
#include "routines/routine_runs.h"

namespace nolm::engine {

asio::awaitable<void> kickoff_bot_chat(records::HarnessKind harness, std::string session_id,
                                       std::string folder) {
  if (!routines::is_not_routine_run(session_id)) co_return;
  auto bot = co_await bots::bot_for_path(folder);
  if (!bot) co_return;
  auto chats = co_await bots::bot_chats(folder);
  std::vector<records::SessionIndexItem> earlier;
  // A chat list that could not be read leaves earlier empty, so the chat is then opened like a
  // first one.
  if (chats) {
    for (auto& chat : *chats) {
      if (chat.session_id == session_id) continue;
      // Only a chat with a live agent has something to close. The result of the close is dropped,
      // and the chat still counts as an earlier one.
      if (auto agent = co_await take_agent(chat.session_id)) {
        (void)co_await close_agent(std::move(*agent));
      }
      earlier.push_back(std::move(chat));
    }
  }
  if (earlier.empty()) {
    bots::Bot chosen = std::move(*bot);
    co_await bots::open_bot_chat(session_id, std::move(chosen));
  } else {
    bots::offer_handoff(session_id, co_await bots::bot_handover_note(harness, std::move(earlier)));
  }
}

asio::awaitable<Result<records::SessionIndexItem>> begin_bot_chat(SendRequest request,
                                                                  bool kickoff) {
  // Copied out now, because the request is moved into send_message and both are needed again
  // afterwards.
  const std::string id = request.session_id;
  const std::string text = request.prompt;
  events::EventSink& sink = *request.sink;
  if (kickoff) bots::mark_kickoff(id, text);
  auto sent = co_await send_message(std::move(request));
  // Taken back before the result is checked, so a failed send leaves no mark behind.
  if (kickoff) bots::take_kickoff(id, text);
  if (!sent) co_return std::unexpected(sent.error());
  auto* created = std::get_if<Created>(&*sent);
  if (!created) {
    co_return std::unexpected(std::string("the bot's chat started but returned no index entry"));
  }
  sink.emit("session_created",
            records::write_session_index_item(records::as_value, created->entry));
  co_return std::move(created->entry);
}

}  // namespace nolm::engine
