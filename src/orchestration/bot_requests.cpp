/*
 * Answers the create, list, rename and remove requests for bots, each as a coroutine that ends in
 * one Response. Every store call gives a result that is checked at once, and a failure becomes an
 * Error response there, so the later steps do not run. The three handlers that change something
 * emit "bots_changed" only after the change succeeded; listing emits nothing. All four build their
 * answer on summarize_bot, and listing then fills in what that leaves blank.
 */
#include "orchestration/bot_requests.h"

#include <nlohmann/json.hpp>

#include "analytics/feature_usage.h"
#include "bots/bot_lookups.h"
#include "bots/bot_making.h"
#include "bots/bot_roster.h"
#include "bots/bot_sessions.h"
#include "events/event_sink.h"
#include "orchestration/bot_messages.h"
#include "session_actions/bot_commands.h"
#include "store/session_index.h"

namespace nolm::orchestration {

namespace {

namespace p = protocol;

p::Response failure(std::string message) { return p::response::Error{std::move(message)}; }

}  // namespace

std::vector<p::BotTask> summarize_bot_tasks(std::span<const records::SessionIndexItem> sessions) {
  std::vector<p::BotTask> out;
  out.reserve(sessions.size());
  for (const auto& task : sessions) {
    // Only InProgress counts as working; a session in any other status gives false.
    out.push_back(p::BotTask{.session_id = task.session_id,
                             .title = task.title,
                             .project_path = task.project_path,
                             .branch = task.branch,
                             .working = task.status == records::SessionStatus::InProgress});
  }
  return out;
}

asio::awaitable<p::Response> handle_request(RequestContext& ctx, const p::CreateBot& req) {
  // The view borrows the text inside req, so req must stay alive while the avatar is picked.
  std::optional<std::string_view> shape;
  if (req.shape) shape = *req.shape;
  auto avatar = bots::pick_avatar(shape, req.hue);
  // The avatar is settled before add_bot, so a refused shape or hue leaves no bot behind.
  if (!avatar) co_return failure(avatar.error());
  auto bot = co_await bots::add_bot(req.name, std::move(*avatar));
  if (!bot) co_return failure(bot.error());
  analytics::track_bot_created("cli");
  ctx.sink.emit("bots_changed", nullptr);
  p::BotSummary summary = co_await summarize_bot(std::move(*bot));
  co_return p::response::Bot{std::move(summary)};
}

asio::awaitable<p::Response> handle_request(RequestContext&, const p::ListBots&) {
  // Loaded once ahead of the loop, so the open tasks of every bot are worked out from the same
  // sessions.
  auto sessions = co_await store::load_sessions();
  if (!sessions) co_return failure(sessions.error());
  auto list = co_await bots::load_bots();
  if (!list) co_return failure(list.error());
  p::response::Bots out;
  for (const bots::Bot& bot : *list) {
    auto role = co_await bots::bot_role(bot);
    auto chat = co_await bots::latest_bot_chat(bot);
    const auto tasks = bots::bot_open_tasks(bot, *sessions, *list);
    p::BotSummary summary = co_await summarize_bot(bot);
    summary.role = std::move(role);
    // A bot for which no chat comes back is reported as not working.
    summary.working = chat && chat->status == records::SessionStatus::InProgress;
    summary.tasks = summarize_bot_tasks(tasks);
    out.bots.push_back(std::move(summary));
  }
  co_return out;
}

asio::awaitable<p::Response> handle_request(RequestContext& ctx, const p::RenameBot& req) {
  auto bot = co_await session_actions::update_bot(req.bot, req.name, std::nullopt, ctx.sink);
  if (!bot) co_return failure(bot.error());
  ctx.sink.emit("bots_changed", nullptr);
  p::BotSummary summary = co_await summarize_bot(std::move(*bot));
  co_return p::response::Bot{std::move(summary)};
}

asio::awaitable<p::Response> handle_request(RequestContext& ctx, const p::RemoveBot& req) {
  auto bot = co_await bots::find_bot(req.bot);
  if (!bot) co_return failure(bot.error());
  // Passes a copy, because bot->id is still needed for the removal below.
  p::BotSummary summary = co_await summarize_bot(*bot);
  auto removed = co_await session_actions::remove_bot(bot->id, ctx.sink);
  if (!removed) co_return failure(removed.error());
  ctx.sink.emit("bots_changed", nullptr);
  co_return p::response::Bot{std::move(summary)};
}

}  // namespace nolm::orchestration
