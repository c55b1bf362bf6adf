/*
 * Holds the bodies of the bot commands and the table that ties each to its command name. Most
 * bodies only move their record's members into a function of bots or session_actions and return
 * its result. Changes to the bots are announced with "bots_changed", either here after a success
 * or by passing the sink on to the function called. start_bot_body does the most: it finds the
 * bot, builds its opening prompt and starts a session under an id made here.
 */
#include "dispatch/bot_bodies.h"

#include <nlohmann/json.hpp>

#include "analytics/call_counts.h"
#include "analytics/feature_usage.h"
#include "base/uuid.h"
#include "bots/bot_making.h"
#include "bots/chat_followups.h"
#include "bots/chat_opening.h"
#include "bots/docs_watch.h"
#include "bots/session_notes.h"
#include "bots/task_reply.h"
#include "dispatch/bot_args.h"
#include "dispatch/common_args.h"
#include "dispatch/rows.h"
#include "engine/bot_chat_start.h"
#include "engine/send_message.h"
#include "events/event_sink.h"
#include "projects/projects.h"
#include "session_actions/bot_commands.h"

namespace nolm::dispatch {

namespace {

asio::awaitable<Result<std::vector<bots::Bot>>> list_bots_body(EmptyArgs) {
  co_return co_await bots::load_bots();
}

asio::awaitable<Result<bots::Bot>> create_bot_body(CreateBotArgs a, events::EventSink& sink) {
  auto bot = co_await bots::add_bot(std::move(a.name), std::move(a.avatar));
  // A failed add returns its error before the emit, so clients are not told of a change that did
  // not happen.
  if (!bot) co_return bot;
  // Counted when its chat starts (start_bot), with the harness it runs on.
  sink.emit("bots_changed", nullptr);
  co_return bot;
}

// Emits nothing itself: the sink goes to session_actions::edit_bot together with the new values.
asio::awaitable<Result<bots::Bot>> edit_bot_body(EditBotArgs a, events::EventSink& sink) {
  co_return co_await session_actions::edit_bot(std::move(a.id), std::move(a.name),
                                               std::move(a.avatar), a.permission_mode, sink);
}

asio::awaitable<Result<>> delete_bot_body(IdArgs a, events::EventSink& sink) {
  auto removed = co_await session_actions::remove_bot(std::move(a.id), sink);
  if (!removed) co_return removed;
  // Sent after the removal has succeeded, so a client that reloads its list on this event no
  // longer finds the bot.
  sink.emit("bots_changed", nullptr);
  co_return removed;
}

asio::awaitable<Result<>> set_bot_order_body(SetBotOrderArgs a, events::EventSink& sink) {
  co_return co_await bots::set_bot_order(std::move(a.places), sink);
}

// set_bot_auto_merge gets no sink, unlike edit_bot and remove_bot, so the event has to be sent
// from here.
asio::awaitable<Result<>> set_bot_auto_merge_body(IdOnArgs a, events::EventSink& sink) {
  auto set = co_await session_actions::set_bot_auto_merge(std::move(a.id), a.on);
  if (!set) co_return set;
  sink.emit("bots_changed", nullptr);
  co_return set;
}

// The last component of each project's folder, "none yet" without any.
asio::awaitable<std::string> project_names() {
  // A failure to list the projects is not passed on: names stays empty and the prompt gets "none
  // yet", so a bot can still start.
  auto listed = co_await projects::list_projects();
  std::string names;
  if (listed) {
    for (const auto& project : *listed) {
      // Folders /w/site and /w/api give "site, api". A path that ends in a slash has an empty
      // filename and is skipped, which avoids a stray comma.
      std::string name = std::filesystem::path(project.path).filename().string();
      if (name.empty()) continue;
      names += (names.empty() ? "" : ", ") + name;
    }
  }
  co_return names.empty() ? std::string("none yet") : names;
}

// A new bot's first chat: its agent is asked, in a prompt recorded as Nolm's
// own, to greet the user; the name question follows the greeting turn.
asio::awaitable<Result<records::SessionIndexItem>> start_bot_body(StartBotArgs a,
                                                                  events::EventSink& sink) {
  // Checked first, so a bad harness costs no loading and leaves no name question registered.
  if (a.harness.is_unknown()) co_return std::unexpected(std::string("invalid harness"));
  auto listed_or = co_await bots::load_bots();
  auto listed = CO_TRY(std::move(listed_or));
  // bot is an iterator into listed, so listed must stay unchanged and in scope until the last use
  // of bot below.
  auto bot = std::ranges::find(listed, a.id, &bots::Bot::id);
  if (bot == listed.end()) co_return std::unexpected("no bot " + a.id);
  // The id is made here rather than left to the engine because the name question and the request
  // must carry the same one.
  const std::string session_id = to_string(new_uuid_v7());
  const bots::UserName user = co_await bots::user_name_state(*bot);
  bots::StartPrompt start = bots::start_prompt(*bot, user, co_await project_names());

  // Registered before the chat begins, so the question is already in place when the greeting turn
  // ends. Without a question in the start prompt nothing is registered.
  if (start.name_question) bots::register_name_question(session_id, *start.name_question);
  engine::SendRequest request;
  request.harness = a.harness;
  request.model = std::move(a.model);
  request.effort = a.effort;
  request.permission_mode = a.permission_mode;
  request.fast = a.fast;
  request.is_new_session = true;
  request.session_id = session_id;
  request.prompt = start.prompt;
  request.project_path = bot->path;
  // A borrowed pointer: the caller's sink has to live until begin_bot_chat has finished with it.
  request.sink = &sink;
  auto started = co_await engine::begin_bot_chat(std::move(request), true);
  // A client that counts its user's activity itself has recorded this bot.
  if (started && !analytics::call_counts()) analytics::track_bot_created("app", a.harness.id());
  co_return started;
}

asio::awaitable<Result<std::map<std::string, bots::BotPreview>>> bot_previews_body(
    SessionIdsArgs a) {
  co_return co_await bots::bot_previews(std::move(a.session_ids));
}

asio::awaitable<Result<std::optional<std::string>>> bot_task_reply_body(SessionTaskArgs a) {
  co_return co_await bots::bot_task_reply(std::move(a.session_id), std::move(a.task_id));
}

asio::awaitable<Result<>> watch_docs_body(WatchDocsArgs a, events::EventSink& sink) {
  // The watch gets a clone of the sink, not the reference that belongs to this call.
  co_return co_await bots::watch_docs(sink.clone(), std::move(a.scope), std::move(a.paths));
}

}  // namespace

// The dispatcher keeps the addresses of these rows, so the array is static and must not become a
// local or a temporary.
std::span<const Row> bot_rows() {
  static const Row rows[] = {
      {"watch_docs", watch_docs_body},
      {"bot_previews", bot_previews_body},
      {"bot_task_reply", bot_task_reply_body},
      {"start_bot", start_bot_body},
      {"list_bots", list_bots_body},
      {"create_bot", create_bot_body},
      {"edit_bot", edit_bot_body},
      {"delete_bot", delete_bot_body},
      {"set_bot_order", set_bot_order_body},
      {"set_bot_auto_merge", set_bot_auto_merge_body},
  };
  return rows;
}

}  // namespace nolm::dispatch
