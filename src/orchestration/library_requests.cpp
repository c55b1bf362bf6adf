/*
 * Answers the three library requests. Each handler first settles which bot is meant through
 * request_bot, then calls the library on that bot, and turns a failure at either step into an
 * error response. Adding and removing also emit "library_changed", after the change has succeeded;
 * listing emits nothing.
 */
#include "orchestration/library_requests.h"

#include <nlohmann/json.hpp>

#include "base/require.h"
#include "events/event_sink.h"
#include "library/docs_listing.h"
#include "library/library_file.h"
#include "routines/routine_list.h"

namespace nolm::orchestration {

namespace p = protocol;
using Reply = asio::awaitable<p::Response>;

namespace {

p::Response refused(std::string message) { return p::response::Error{std::move(message)}; }

// The request's bot, or the refusal to answer.
asio::awaitable<Result<bots::Bot>> request_bot(std::optional<std::string> bot,
                                               std::optional<std::string> from_session) {
  // Two layers come back: a failed lookup passes on its own error, while a lookup that worked but
  // found no bot becomes the "pass --bot" message.
  auto found_or = co_await routines::routine_bot(std::move(bot), std::move(from_session));
  auto found = CO_TRY(std::move(found_or));
  co_return require_value(std::move(found), "pass --bot: this isn't a bot's chat");
}

}  // namespace

p::LibraryItemSummary library_item_summary(const bots::Bot& bot, const bots::LibraryItem& item) {
  return p::LibraryItemSummary{.id = item.id,
                               .bot = bot.name,
                               .kind = item.kind,
                               .target = item.target,
                               .title = item.title,
                               .added = item.added};
}

// A document carries no id in its summary, so its path stands as the target. The kind is the fixed
// word "doc", and the time of its last change fills the added field.
p::LibraryItemSummary library_item_summary(const bots::Bot& bot, const bots::LibraryDoc& doc) {
  return p::LibraryItemSummary{.id = std::nullopt,
                               .bot = bot.name,
                               .kind = "doc",
                               .target = doc.path,
                               .title = doc.title,
                               .added = doc.modified};
}

Reply handle_request(RequestContext& ctx, const p::AddLibraryItem& req) {
  auto bot = co_await request_bot(req.bot, req.from_session_id);
  if (!bot) co_return refused(std::move(bot).error());
  auto item = co_await library::add_item(*bot, req.target, req.title);
  if (!item) co_return refused(std::move(item).error());
  // Reached only once the item is stored: a refused add returns above and leaves listeners
  // undisturbed.
  ctx.sink.emit("library_changed", nullptr);
  co_return p::response::LibraryItem{library_item_summary(*bot, *item)};
}

Reply handle_request(RequestContext&, const p::ListLibrary& req) {
  auto bot = co_await request_bot(req.bot, req.from_session_id);
  if (!bot) co_return refused(std::move(bot).error());
  auto listing = co_await library::library_listing(*bot);
  if (!listing) co_return refused(std::move(listing).error());
  p::response::LibraryItems out;
  // Filed items come first and documents after them, each group in the order the listing gave; the
  // summaries share one list and differ by kind.
  for (const auto& item : listing->items) out.items.push_back(library_item_summary(*bot, item));
  for (const auto& doc : listing->docs) out.items.push_back(library_item_summary(*bot, doc));
  co_return out;
}

Reply handle_request(RequestContext& ctx, const p::RemoveLibraryItem& req) {
  auto bot = co_await request_bot(req.bot, req.from_session_id);
  if (!bot) co_return refused(std::move(bot).error());
  auto item = co_await library::remove_item(*bot, req.item);
  if (!item) co_return refused(std::move(item).error());
  ctx.sink.emit("library_changed", nullptr);
  // The answer describes the item just removed, built from what remove_item handed back, as it can
  // no longer be listed.
  co_return p::response::LibraryItem{library_item_summary(*bot, *item)};
}

}  // namespace nolm::orchestration
