/*
 * Puts a session's index entry together with events from its log, then shapes the events for the
 * reader. The entry is looked up first, so an unknown id answers none without touching the log. In
 * both functions the bot form wins over the lite form when both are asked for, and the paging
 * position comes from the log reader.
 */
#include "store/session_views.h"

#include "reduced_events/session_event_forms.h"
#include "store/session_queries.h"

namespace nolm::store {

asio::awaitable<Result<std::optional<records::SessionDetail>>> load_session_view(
    std::string session_id, std::optional<uint32_t> turns, bool lite, bool bot) {
  auto entry_or = co_await find_session(session_id);
  auto entry = CO_TRY(std::move(entry_or));
  if (!entry) co_return std::optional<records::SessionDetail>();
  records::SessionDetail view;
  view.item = std::move(*entry);
  if (turns) {
    auto page_or = co_await read_recent_turns(session_id, std::nullopt, *turns);
    auto page = CO_TRY(std::move(page_or));
    view.older_before = page.older_before;
    view.events = std::move(page.events);
  } else {
    auto events_or = co_await read_session_events(session_id);
    auto events = CO_TRY(std::move(events_or));
    view.events = std::move(events);
  }
  if (bot) {
    view.events = files::bot_view_events(std::move(view.events));
  } else if (lite) {
    files::FitResult compact = files::fit_events(std::move(view.events));
    view.events = std::move(compact.events);
    // Tells whether fitting altered the events, not whether the lite form was requested.
    view.lite = compact.changed;
    // If ten turns were read and fitting kept three, the first page's position lies before the
    // tenth, and paging on from it would skip seven turns. Reading three turns again gives the
    // position where the kept ones begin.
    if (compact.kept_turns) {
      // Only the position of the kept turns is wanted; their events are here.
      auto kept_or = co_await read_recent_turns(session_id, std::nullopt, *compact.kept_turns);
      auto kept = CO_TRY(std::move(kept_or));
      view.older_before = kept.older_before;
    }
  }
  co_return std::optional<records::SessionDetail>(std::move(view));
}

asio::awaitable<Result<EventPage>> load_session_page(std::string session_id, uint64_t before,
                                                     uint32_t turns, bool bot, bool lite) {
  auto page_or = co_await read_recent_turns(std::move(session_id), before, turns);
  auto page = CO_TRY(std::move(page_or));
  if (bot) {
    page.events = files::bot_view_events(std::move(page.events));
  } else if (lite) {
    // Only the events are replaced; older_before stays as the log reader gave it.
    page.events = files::thin_events(std::move(page.events)).events;
  }
  co_return std::move(page);
}

}  // namespace nolm::store
