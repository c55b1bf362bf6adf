/*
 * Delivers a message into a session, from the request down to the engine. send_session_message
 * resolves the receiving chat, builds the sender if none was given, lets guard_bot_chat check it,
 * frames the text and sends it. bot_guard both decides and stamps the exchange on the sender
 * record, so it has to run before that record is framed or handed to the engine. The two text
 * functions turn the same verdict into words for the user and for the agent.
 */
#include "orchestration/messages.h"

#include "base/log.h"
#include "base/unicode.h"
#include "bots/bot_sessions.h"
#include "bots/session_notes.h"
#include "engine/recording.h"
#include "engine/send_message.h"
#include "orchestration/answer.h"
#include "orchestration/message_sender.h"
#include "records/notice_events.h"
#include "remote/passed_message.h"
#include "routines/routine_runs.h"
#include "store/session_queries.h"

namespace nolm::orchestration {

using bots::TalkVerdict;

std::optional<std::string> bot_guard_notice(TalkVerdict verdict, std::string_view sender_name,
                                            std::string_view receiver_name) {
  const std::string who =
      "Nolm stopped " + std::string(sender_name) + " messaging " + std::string(receiver_name);
  switch (verdict) {
    case TalkVerdict::TooDeep:
      return who + ": they had gone back and forth " + std::to_string(bots::max_hops) +
             " times. A message from you starts fresh.";
    case TalkVerdict::TooFast:
      return who + ": " + std::to_string(bots::kMaxBotMessages) +
             " messages between them in 5 minutes.";
    // A repeat is told to the agent alone, through the refusal text, so the user's session is not
    // filled with notices about it.
    case TalkVerdict::Repeat:
    case TalkVerdict::Allowed:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string bot_guard_refusal(TalkVerdict verdict, std::string_view receiver_name) {
  const std::string name(receiver_name);
  switch (verdict) {
    case TalkVerdict::TooDeep:
      return "not sent: this exchange between bots is already " + std::to_string(bots::max_hops) +
             " messages deep, Nolm's limit. Stop messaging and tell the user what is still open; "
             "their next message starts a new exchange.";
    case TalkVerdict::Repeat:
      return "not sent: you already sent \"" + name + "\" this same message in this exchange.";
    case TalkVerdict::TooFast:
      return "not sent: " + std::to_string(bots::kMaxBotMessages) + " messages between you and \"" +
             name +
             "\" in 5 minutes, Nolm's limit. Stop "
             "messaging \"" +
             name + "\" and tell the user what is still open.";
    // Allowed has no text of its own; bot_guard asks for a refusal only after it has dealt with
    // that verdict.
    case TalkVerdict::Allowed:
      break;
  }
  return "not sent";
}

// The sender is changed only when the verdict is Allowed; after a refusal it is as the caller
// passed it. A sender without a bot id passes unchecked and unstamped, so sessions and routines
// are not limited here.
asio::awaitable<Result<>> bot_guard(std::string_view prompt, records::MessageSender& sender,
                                    const bots::Bot& target, bool asks, events::EventSink& sink) {
  if (!sender.bot_id) co_return Result<>{};
  // The chain and hop come from the sending session's current exchange, which is how a reply to a
  // reply counts as deeper than a fresh message.
  bots::BotExchange exchange = co_await bots::outgoing_exchange(sender.session_id);
  TalkVerdict verdict =
      bots::check_bot_message(*sender.bot_id, target.id, exchange.chain, exchange.hop, prompt);
  if (verdict == TalkVerdict::Allowed) {
    // A bot that messages the bot it owes an answer has answered it.
    bots::drop_owed_replies_to(sender.session_id, target.id);
    sender.chain = exchange.chain;
    sender.hop = exchange.hop;
    // Left unset rather than false when no answer is wanted, so the record carries the field only
    // for a real question.
    sender.ask = asks ? std::optional<bool>(true) : std::nullopt;
    co_return Result<>{};
  }
  if (auto notice = bot_guard_notice(verdict, sender.title, target.name)) {
    // Only an index that cannot be read keeps the notice back; a sender
    // with no entry gets it under the default agent.
    auto entry = co_await store::find_session(sender.session_id);
    if (entry) {
      const records::HarnessKind harness = *entry ? (*entry)->harness : records::HarnessKind{};
      records::AgentEventPayload payload = records::Notice{.text = std::move(*notice)};
      // The refusal stays the answer whether or not its notice could be posted.
      auto posted = co_await engine::post_agent_event(sender.session_id, harness, payload, sink);
      if (!posted) log_line("[bot guard notice err] " + log_safe(posted.error()));
    }
  }
  co_return std::unexpected(bot_guard_refusal(verdict, target.name));
}

// Routine runs are left out because their session can lie in a bot's folder without being that
// bot's chat. Messages on this path never ask for an answer, hence the false handed to bot_guard.
asio::awaitable<Result<>> guard_bot_chat(const records::SessionIndexItem& target,
                                         std::string_view prompt, records::MessageSender& sender,
                                         events::EventSink& sink) {
  if (!sender.bot_id || target.routine_run) co_return Result<>{};
  auto bot = co_await bots::bot_for_path(target.cwd);
  if (!bot) co_return Result<>{};
  co_return co_await bot_guard(prompt, sender, *bot, false, sink);
}

asio::awaitable<Result<protocol::response::Sent>> send_session_message(
    std::string session_id, std::string prompt, std::optional<std::string> from_session_id,
    std::optional<records::MessageSender> sender, events::EventSink& sink) {
  // Trimming serves only this test; the prompt goes on with its white space as written.
  if (trim_white_space(prompt).empty()) {
    co_return std::unexpected(std::string("a message needs some text"));
  }
  auto entry_or = co_await store::find_session(session_id);
  auto entry = CO_TRY(std::move(entry_or));
  if (!entry) co_return std::unexpected("no session " + session_id);
  // The session named in the request may not be the one that receives the message, so the self
  // check below compares with the resolved chat. Checked earlier, a bot could reach its own chat
  // by naming another of its sessions.
  records::SessionIndexItem target = co_await bots::bot_chat_for(std::move(*entry));
  if (from_session_id.value_or("") == target.session_id) {
    co_return std::unexpected(std::string("a session cannot send a message to itself"));
  }

  // Has to be read before the sender is filled in, since afterwards a given record and a built one
  // look alike, and only a built one is guarded.
  const bool built = !sender;
  if (built) sender = co_await build_message_sender(from_session_id);

  // The guard writes chain and hop into the sender, which both the framing below and the engine
  // request then use. A refusal leaves here, before anything is sent.
  if (built && sender) CO_TRY_VOID(co_await guard_bot_chat(target, prompt, *sender, sink));

  std::string text = remote::frame_passed_message(prompt, sender);

  // Set when a routine's run writes to an ordinary session in its own folder. It is worked out
  // before sending, so an index that cannot be read stops the message instead of failing after it
  // went out.
  std::optional<std::string> routine_reply;
  if (built && sender && sender->routine.value_or(false)) {
    auto from_or = co_await store::find_session(sender->session_id);
    auto from = CO_TRY(std::move(from_or));
    if (from && !target.routine_run && bots::same_path(from->cwd, target.cwd)) {
      routine_reply = from->session_id;
    }
  }

  engine::SendRequest request;
  // The turn runs with the receiving session's agent, model, effort and permissions; nothing of
  // the sender's settings carries over.
  request.harness = target.harness;
  request.model = target.model;
  request.effort = target.effort;
  request.permission_mode = target.permission_mode;
  request.fast = target.fast;
  request.session_id = target.session_id;
  request.prompt = std::move(text);
  request.project_path = target.cwd;
  request.from = sender;
  request.sink = &sink;
  auto sent_or = co_await engine::send_message(std::move(request));
  auto sent = CO_TRY(std::move(sent_or));

  // Noted only after the engine took the message, so a failed send does not count as the routine's
  // reply.
  if (routine_reply) routines::note_routine_reply(std::move(*routine_reply));

  protocol::response::Sent answer;
  // Only the Sent alternative says whether the message was queued; for any other outcome the
  // answer keeps its default.
  if (const auto* existing = std::get_if<engine::Sent>(&sent)) {
    answer.queued = existing->queued.has_value();
  }
  co_return answer;
}

asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::SendMessage& req) {
  // No sender record is passed on, so a message arriving by this request gets a built sender and
  // goes through the guard.
  auto result = co_await send_session_message(req.session_id, req.prompt,
                                              sending_session(ctx, req.from_session_id),
                                              std::nullopt, ctx.sink);
  co_return answer_of(std::move(result));
}

}  // namespace nolm::orchestration
