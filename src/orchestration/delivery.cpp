/*
 * Puts text into sessions along two paths. Kickoffs and wakes share one helper that finds the chat
 * a session is reached through, marks the prompt and sends it there. Passed messages go to the
 * named session itself with their sender, after a bot check where the sender is a bot. On both
 * paths a missing session counts as success with nothing sent.
 */
#include "orchestration/delivery.h"

#include "bots/bot_sessions.h"
#include "bots/session_notes.h"
#include "engine/stop_delete.h"
#include "orchestration/messages.h"
#include "store/session_queries.h"

namespace nolm::orchestration {

namespace {

// The prompt marked as a kickoff of the chat the session is reached through
// and sent there; the mark is taken back when the send fails.
asio::awaitable<Result<>> kick_off(std::string session_id, std::string prompt,
                                   events::EventSink& sink, bool skip_settled) {
  auto entry_or = co_await store::find_session(session_id);
  auto entry = CO_TRY(std::move(entry_or));
  if (!entry) co_return Result<>{};
  records::SessionIndexItem chat = co_await bots::bot_chat_for(std::move(*entry));
  // The archive check is on the chat that would receive the prompt, which may differ from the
  // session asked for. Wakes pass false and so reach an archived chat too.
  if (skip_settled && chat.archived) co_return Result<>{};
  // Marked before sending, so the mark is in place by the time the prompt shows up in the chat.
  // The prompt is passed on unmoved because taking the mark back needs the same text.
  bots::mark_kickoff(chat.session_id, prompt);
  auto sent =
      co_await send_session_message(chat.session_id, prompt, std::nullopt, std::nullopt, sink);
  if (!sent) {
    bots::take_kickoff(chat.session_id, prompt);
    co_return std::unexpected(sent.error());
  }
  co_return Result<>{};
}

}  // namespace

asio::awaitable<Result<>> send_kickoff(std::string session_id, std::string prompt,
                                       events::EventSink& sink) {
  co_return co_await kick_off(std::move(session_id), std::move(prompt), sink, true);
}

asio::awaitable<Result<>> wake_session(std::string session_id, std::string text,
                                       events::EventSink& sink) {
  co_return co_await kick_off(std::move(session_id), std::move(text), sink, false);
}

asio::awaitable<Result<>> deliver_to_session(std::string session_id, std::string text,
                                             records::MessageSender sender,
                                             events::EventSink& sink) {
  auto entry_or = co_await store::find_session(session_id);
  auto entry = CO_TRY(std::move(entry_or));
  if (!entry || entry->archived) co_return Result<>{};
  // Copied first, because the sender is moved in the same call that needs its id.
  std::string from = sender.session_id;
  CO_TRY_DISCARD(co_await send_session_message(session_id, std::move(text), std::move(from),
                                               std::move(sender), sink));
  // The entry is read again because the send suspends, and the session may have been archived in
  // the meantime.
  auto after_or = co_await store::find_session(session_id);
  auto after = CO_TRY(std::move(after_or));
  if (after && after->archived) {
    auto stopped = co_await engine::stop_session(session_id);
    (void)stopped;  // an agent that had already gone is no failure of the delivery
  }
  co_return Result<>{};
}

asio::awaitable<Result<>> pass_message(std::string session_id, std::string text,
                                       records::MessageSender sender, events::EventSink& sink) {
  auto entry_or = co_await store::find_session(session_id);
  auto entry = CO_TRY(std::move(entry_or));
  if (!entry || entry->archived) co_return Result<>{};
  if (sender.bot_id) {
    // The bot's chat is used for the guard alone; delivery below still goes to the session id
    // given. The guard must run before the sender is moved on, since the exchange it sets has to
    // travel with the message.
    const records::SessionIndexItem target = co_await bots::bot_chat_for(std::move(*entry));
    CO_TRY_VOID(co_await guard_bot_chat(target, text, sender, sink));
  }
  co_return co_await deliver_to_session(std::move(session_id), std::move(text), std::move(sender),
                                        sink);
}

}  // namespace nolm::orchestration
