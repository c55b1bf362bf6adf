/*
 * Lists a bot's library, removes an item from it and pins or unpins an entry. Each body first
 * resolves the bot id through library_bot and stops with that error if it fails. The two changing
 * commands then emit "library_changed", and only once the change has succeeded.
 */
#include "dispatch/library_bodies.h"

#include <nlohmann/json.hpp>

#include "dispatch/common_args.h"
#include "dispatch/library_args.h"
#include "dispatch/rows.h"
#include "events/event_sink.h"
#include "json/error.h"
#include "library/docs_listing.h"
#include "library/library_file.h"

namespace nolm::dispatch {

namespace {

asio::awaitable<Result<bots::LibraryListing>> list_library_body(BotIdArgs a) {
  auto bot_or = co_await library::library_bot(std::move(a.bot_id));
  auto bot = CO_TRY(std::move(bot_or));
  co_return co_await library::library_listing(std::move(bot));
}

asio::awaitable<Result<>> remove_library_item_body(RemoveLibraryItemArgs a,
                                                   events::EventSink& sink) {
  auto bot_or = co_await library::library_bot(std::move(a.bot_id));
  auto bot = CO_TRY(std::move(bot_or));
  // A failed removal leaves the body here, so no event announces a change that did not happen.
  CO_TRY_DISCARD(co_await library::remove_item(std::move(bot), std::move(a.id)));
  sink.emit("library_changed", nullptr);
  co_return Result<>{};
}

asio::awaitable<Result<>> set_library_pinned_body(SetLibraryPinnedArgs a, events::EventSink& sink) {
  auto bot_or = co_await library::library_bot(std::move(a.bot_id));
  auto bot = CO_TRY(std::move(bot_or));
  // Only the prefix is checked: "doc:a" passes, while "a" ends in a message that quotes the key.
  // The test comes after the bot lookup, so an unknown bot is reported first.
  if (!a.key.starts_with("doc:") && !a.key.starts_with("item:")) {
    std::string message = "no library item ";
    json::append_debug_quoted(message, a.key);
    co_return std::unexpected(std::move(message));
  }
  // a.key is moved only now, because the message above still needs it.
  CO_TRY_VOID(co_await library::set_pinned(bot.id, std::move(a.key), a.pinned));
  sink.emit("library_changed", nullptr);
  co_return Result<>{};
}

}  // namespace

std::span<const Row> library_rows() {
  static const Row rows[] = {
      {"list_library", list_library_body},
      {"remove_library_item", remove_library_item_body},
      {"set_library_pinned", set_library_pinned_body},
  };
  return rows;
}

}  // namespace nolm::dispatch
