#include "dispatch/bot_bodies.h"

#include <nlohmann/json.hpp>

#include "analytics/feature_usage.h"
#include "bots/auto_merge.h"
#include "bots/bot_making.h"
#include "commands/bot_commands.h"
#include "dispatch/args.h"
#include "dispatch/bind.h"
#include "events/event_sink.h"

namespace nolm::dispatch {

namespace {

asio::awaitable<Result<std::vector<bots::Bot>>> list_bots_body(EmptyArgs) {
  co_return co_await bots::load_bots();
}

asio::awaitable<Result<bots::Bot>> create_bot_body(CreateBotArgs a, events::EventSink& sink) {
  auto bot = co_await bots::add_bot(std::move(a.name), std::move(a.avatar));
  if (!bot) co_return bot;
  analytics::track_bot_created("app");
  sink.emit("bots_changed", nullptr);
  co_return bot;
}

asio::awaitable<Result<bots::Bot>> edit_bot_body(EditBotArgs a, events::EventSink& sink) {
  co_return co_await commands::edit_bot(std::move(a.id), std::move(a.name), std::move(a.avatar),
                                        a.permission_mode, sink);
}

asio::awaitable<Result<>> delete_bot_body(IdArgs a, events::EventSink& sink) {
  auto removed = co_await commands::remove_bot(std::move(a.id), sink);
  if (!removed) co_return removed;
  sink.emit("bots_changed", nullptr);
  co_return removed;
}

asio::awaitable<Result<>> set_bot_order_body(SetBotOrderArgs a, events::EventSink& sink) {
  auto written = co_await bots::set_bot_order(std::move(a.places));
  if (!written) co_return std::unexpected(written.error());
  if (*written) sink.emit("bots_changed", nullptr);
  co_return Result<>{};
}

asio::awaitable<Result<>> set_bot_auto_merge_body(IdOnArgs a, events::EventSink& sink) {
  auto set = co_await bots::set_bot_auto_merge(std::move(a.id), a.on);
  if (!set) co_return set;
  sink.emit("bots_changed", nullptr);
  co_return set;
}

}  // namespace

void bind_bot_bodies() {
  bind<EmptyArgs>("list_bots", list_bots_body);
  bind<CreateBotArgs>("create_bot", create_bot_body);
  bind<EditBotArgs>("edit_bot", edit_bot_body);
  bind<IdArgs>("delete_bot", delete_bot_body);
  bind<SetBotOrderArgs>("set_bot_order", set_bot_order_body);
  bind<IdOnArgs>("set_bot_auto_merge", set_bot_auto_merge_body);
}

}  // namespace nolm::dispatch
