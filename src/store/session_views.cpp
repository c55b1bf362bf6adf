#include "store/session_views.h"

#include "files/session_event_forms.h"
#include "store/session_queries.h"

namespace nolm::store {

asio::awaitable<Result<std::optional<records::SessionDetail>>> load_session_view(
    std::string session_id, std::optional<uint32_t> turns, bool lite, bool bot) {
  auto entry = co_await find_session(session_id);
  if (!entry) co_return std::unexpected(entry.error());
  if (!*entry) co_return std::optional<records::SessionDetail>();
  records::SessionDetail view;
  view.item = std::move(**entry);
  if (turns) {
    auto page = co_await read_recent_turns(session_id, std::nullopt, *turns);
    if (!page) co_return std::unexpected(page.error());
    view.older_before = page->older_before;
    view.events = std::move(page->events);
  } else {
    auto events = co_await read_session_events(session_id);
    if (!events) co_return std::unexpected(events.error());
    view.events = std::move(*events);
  }
  if (bot) {
    view.events = files::bot_view_events(std::move(view.events));
  } else if (lite) {
    files::FitResult compact = files::fit_events(std::move(view.events));
    view.events = std::move(compact.events);
    view.lite = compact.changed;
    if (compact.kept_turns) {
      // Only the position of the kept turns is wanted; their events are here.
      auto kept = co_await read_recent_turns(session_id, std::nullopt, *compact.kept_turns);
      if (!kept) co_return std::unexpected(kept.error());
      view.older_before = kept->older_before;
    }
  }
  co_return std::optional<records::SessionDetail>(std::move(view));
}

asio::awaitable<Result<EventPage>> load_session_page(std::string session_id, uint64_t before,
                                                     uint32_t turns, bool bot, bool lite) {
  auto page = co_await read_recent_turns(std::move(session_id), before, turns);
  if (!page) co_return std::unexpected(page.error());
  if (bot) {
    page->events = files::bot_view_events(std::move(page->events));
  } else if (lite) {
    page->events = files::thin_events(std::move(page->events)).events;
  }
  co_return std::move(*page);
}

}  // namespace nolm::store
