/*
 * Turns a user's emoji on a chat message into a stored reaction and a prompt for the bot.
 * `react_to_message` works through its checks first, then records the reaction in the session that
 * holds the message, and last sends the prompt to the bot's current chat, which can be another
 * session. That order keeps a refused request from leaving a record behind.
 */
#include "orchestration/reactions.h"

#include "bots/auto_merge.h"
#include "bots/bot_list.h"
#include "bots/chat_followups.h"
#include "bots/reactions.h"
#include "dispatch/rows.h"
#include "engine/recording.h"
#include "events/event_sink.h"
#include "orchestration/delivery.h"
#include "orchestration/reaction_args.h"
#include "store/session_queries.h"

namespace nolm::orchestration {

namespace {

constexpr std::string_view kThumbsUp = "\U0001F44D";

Result<> fail(std::string message) { return std::unexpected(std::move(message)); }

asio::awaitable<Result<>> react_to_message_body(ReactToMessageArgs a, events::EventSink& sink) {
  co_return co_await react_to_message(std::move(a.session_id), std::move(a.message_id),
                                      std::move(a.emoji), sink);
}

}  // namespace

asio::awaitable<Result<>> react_to_message(std::string session_id, std::string message_id,
                                           std::string emoji, events::EventSink& sink) {
  auto found_or = co_await store::find_session(session_id);
  auto found = CO_TRY(std::move(found_or));
  if (!found) co_return fail("no such session");
  const records::SessionIndexItem session = std::move(*found);
  auto canonical = bots::parse_reaction(emoji);
  if (!canonical) co_return fail("no reaction \"" + emoji + "\"");
  std::optional<bots::Bot> bot;
  // A routine's run leaves `bot` empty without a lookup, so the next check refuses it just like a
  // session outside any bot.
  if (!session.routine_run) bot = co_await bots::bot_for_path(session.cwd);
  if (!bot) co_return fail("only a bot's chat takes reactions");

  auto chats_or = co_await bots::bot_chats(bot->path);
  auto chats = CO_TRY(std::move(chats_or));
  // With chats A, B and C, C gets the prompt even when the message is in A. An empty list falls
  // back to the session itself.
  const records::SessionIndexItem target = chats.empty() ? session : chats.back();
  if (target.archived) co_return fail("this chat is settled");

  // Searches the session the user named, not `target`. The lambda borrows `message_id`, which
  // lives in this coroutine's frame across the wait.
  auto message_or = co_await bots::find_event_back(
      session.session_id, [&](const records::AgentEvent& e) { return e.id == message_id; });
  auto message = CO_TRY(std::move(message_or));
  if (!message) co_return fail("no such message");
  const auto* text = std::get_if<records::AssistantText>(&message->payload);
  if (!text || message->subagent) co_return fail("only the agent's messages take a reaction");

  records::Reaction reaction{.message_id = message_id, .emoji = *canonical, .by_user = true};
  CO_TRY_DISCARD(
      co_await engine::record_agent_event(session.session_id, session.harness, reaction, sink));

  // The permission is looked up only for a thumbs-up; for another reaction the left side already
  // decides.
  const bool auto_merge = *canonical == kThumbsUp && co_await bots::auto_merge_allowed(bot->path);
  const std::string prompt = bots::reaction_prompt(*canonical, text->text, auto_merge);
  co_return co_await send_kickoff(target.session_id, prompt, sink);
}

void bind_reactions() {
  static const dispatch::Row rows[] = {
      {"react_to_message", react_to_message_body},
  };
  dispatch::install_rows(rows);
}

}  // namespace nolm::orchestration
