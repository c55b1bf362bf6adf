/*
 * Delivers a message to a bot, from a session here or a sender on another machine.
 * send_bot_message settles who is sending and whether an answer is wanted, then takes the bot's
 * lock and checks that the bot still exists. deliver_to_bot writes into the newest chat or has
 * start_bot_chat open one. The lock spans the lookup and the start, so that two messages arriving
 * together do not each open a chat.
 */
#include "orchestration/bot_messages.h"

#include <algorithm>

#include "base/log.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "bots/bot_lookups.h"
#include "bots/bot_making.h"
#include "bots/bot_sessions.h"
#include "bots/session_notes.h"
#include "engine/bot_chat_start.h"
#include "engine/send_message.h"
#include "events/event_sink.h"
#include "orchestration/answer.h"
#include "orchestration/message_sender.h"
#include "orchestration/messages.h"
#include "orchestration/session_model.h"
#include "orchestration/task_settings.h"
#include "remote/bot_answers.h"
#include "remote/passed_message.h"
#include "routines/routine_runs.h"
#include "store/session_queries.h"

namespace nolm::orchestration {

asio::awaitable<protocol::BotSummary> summarize_bot(bots::Bot bot) {
  protocol::BotSummary summary;
  summary.id = bot.id;
  summary.name = bot.name;
  summary.path = bot.path;
  if (bot.avatar) {
    summary.shape = bot.avatar->shape;
    summary.hue = bot.avatar->hue;
  }
  auto chat = co_await bots::latest_bot_chat(std::move(bot));
  // A bot that has no chat yet is still summarized, just without a session id.
  if (chat) summary.session_id = chat->session_id;
  co_return summary;
}

asio::awaitable<Result<records::SessionIndexItem>> start_bot_chat(
    std::optional<records::SessionIndexItem> asking, std::optional<records::MessageSender> sender,
    bots::Bot bot, std::string text, bool kickoff, events::EventSink& sink) {
  auto newest = co_await bots::newest_bot_session(bot);
  // A new chat takes its harness, model, effort and speed from the bot's own newest session, else
  // from the asking session; with neither, the harness is Claude Code.
  std::optional<records::SessionIndexItem> model_from = newest ? newest : asking;
  const records::HarnessKind harness =
      model_from ? model_from->harness
                 : records::HarnessKind(records::HarnessKind::Kind::ClaudeCode);
  auto model_or = co_await choose_session_model(harness, std::nullopt, model_from);
  auto model = CO_TRY(std::move(model_or));
  auto effort = CO_TRY(effort_for_request(std::nullopt, model_from, harness));
  const bool fast = fast_for_request(std::nullopt, model_from, harness);

  engine::SendRequest request;
  request.harness = harness;
  request.model = std::move(model);
  request.effort = effort;
  // Taken only from the bot's own session: the asker's permission mode is not passed on to the
  // bot, which starts with Auto instead.
  request.permission_mode = newest ? newest->permission_mode : records::ApprovalPolicy::Auto;
  request.fast = fast;
  request.is_new_session = true;
  request.session_id = to_string(new_uuid_v7());
  request.prompt = text;
  // Running in the bot's folder is what ties the session to the bot, since bots are looked up by
  // folder.
  request.project_path = bot.path;
  request.title = bot.name;
  request.from = std::move(sender);
  request.sink = &sink;
  co_return co_await engine::begin_bot_chat(std::move(request), kickoff);
}

namespace {

// What send_bot_message needs for its answer; queued stays false when a new chat was started.
struct Delivered {
  protocol::BotSummary summary;
  bool queued = false;
};

// The bot's lock is held on entry and released as soon as the message is on
// its way to an existing chat, or once a new chat is started and summed up.
asio::awaitable<Result<Delivered>> deliver_to_bot(runtime::AsyncMutex::Guard& lock,
                                                  const BotMessage& message, const bots::Bot& bot,
                                                  std::optional<records::MessageSender> sender,
                                                  std::optional<std::string> noted_asker,
                                                  events::EventSink& sink) {
  Delivered out;
  auto chat = co_await bots::latest_bot_chat(bot);
  if (chat) {
    // The chat exists, so no second one can come of this message, and other senders need not wait
    // while it is sent.
    lock.unlock();
    auto sent_or = co_await send_session_message(chat->session_id, message.prompt,
                                                 message.from_session_id, std::move(sender), sink);
    auto sent = CO_TRY(std::move(sent_or));
    out.queued = sent.queued;
  } else {
    std::optional<records::SessionIndexItem> asking;
    if (message.from_session_id) {
      auto from = co_await store::find_session(*message.from_session_id);
      asking = CO_TRY(std::move(from));
    }
    // Framed before the call below, which moves the sender away.
    std::string text = remote::frame_passed_message(message.prompt, sender);
    CO_TRY_DISCARD(co_await start_bot_chat(std::move(asking), std::move(sender), bot,
                                           std::move(text), false, sink));
  }
  // Reached only once the message is delivered, so a failed ask leaves no routine waiting for a
  // reply.
  if (noted_asker) routines::note_routine_reply(std::move(*noted_asker));
  out.summary = co_await summarize_bot(bot);
  lock.unlock();
  co_return out;
}

}  // namespace

asio::awaitable<Result<protocol::response::BotSent>> send_bot_message(BotMessage message,
                                                                      events::EventSink& sink) {
  if (trim_white_space(message.prompt).empty()) {
    co_return std::unexpected(std::string("a message needs some text"));
  }
  const bool remote = message.remote_sender.has_value();
  // The id matters only for a question from another machine, so it is cleared in all other cases.
  // Later steps can then take its presence to mean a remote ask.
  if (!remote || !message.ask) message.ask_id.reset();
  if (remote && message.ask && !message.ask_id) {
    co_return std::unexpected(std::string(
        "--ask can't reach this machine from yours: update the Nolm server on the asking "
        "machine, which collects the answer"));
  }
  auto bot_or = co_await bots::find_bot(message.bot);
  auto bot = CO_TRY(std::move(bot_or));

  std::optional<records::MessageSender> sender = message.remote_sender;
  // A local sender is built from the session the message came from and can be missing, as when the
  // user writes outside any session. That is fine for a plain message but not for an ask, which
  // needs somewhere to send the answer.
  if (!remote) sender = co_await build_message_sender(message.from_session_id);
  if (!sender && message.ask) {
    co_return std::unexpected(
        std::string("--ask needs a session to pass the answer back to: run it from one"));
  }
  // A sender that is no bot has an empty bot_id, which never equals an id, so it passes.
  if (sender && sender->bot_id == bot.id) {
    co_return std::unexpected(std::string("a bot cannot message itself"));
  }
  // Local messages from one bot to another go through bot_guard, which also gets the ask flag; for
  // the others the flag and id are put on the sender here.
  if (sender && sender->bot_id && !remote) {
    CO_TRY_VOID(co_await bot_guard(message.prompt, *sender, bot, message.ask, sink));
  } else if (sender && message.ask) {
    sender->ask = true;
    sender->ask_id = message.ask_id;
  }

  std::optional<std::string> noted_asker;
  // Has to follow the step above, which may be what sets ask on the sender. The id is copied now
  // because the sender is moved into the delivery.
  if (sender && !remote && sender->ask.value_or(false) && sender->routine.value_or(false)) {
    noted_asker = sender->session_id;
  }

  auto lock_cell = bots::bot_lock(bot.id);
  auto lock = co_await lock_cell->lock();
  // The bot was found before the lock was held and may have been deleted during the wait, so the
  // list is read again under the lock.
  auto listed_or = co_await bots::load_bots();
  auto listed = CO_TRY(std::move(listed_or));
  if (std::ranges::find(listed, bot.id, &bots::Bot::id) == listed.end()) {
    co_return std::unexpected("bot " + bot.name + " was just deleted");
  }

  // Recorded before the delivery, so that even a quick answer finds its question; a failed
  // delivery takes the record back below.
  if (message.ask_id && sender) {
    co_await remote::record_question(*message.ask_id, bot.id, sender->title, sender->machine);
  }

  auto delivered =
      co_await deliver_to_bot(lock, message, bot, std::move(sender), std::move(noted_asker), sink);
  if (!delivered) {
    if (message.ask_id) co_await remote::forget_question(*message.ask_id);
    co_return std::unexpected(delivered.error());
  }
  protocol::response::BotSent answer;
  answer.bot = std::move(delivered->summary);
  answer.queued = delivered->queued;
  co_return answer;
}

asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::SendToBot& req) {
  // Requests served here come from this machine, so there is no remote sender, and
  // send_bot_message works out the sender from the session.
  BotMessage message{.bot = req.bot,
                     .prompt = req.prompt,
                     .from_session_id = sending_session(ctx, req.from_session_id),
                     .ask = req.ask,
                     .remote_sender = std::nullopt,
                     .ask_id = std::nullopt};
  auto result = co_await send_bot_message(std::move(message), ctx.sink);
  co_return answer_of(std::move(result));
}

}  // namespace nolm::orchestration
