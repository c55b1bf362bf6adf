/*
 * Looks the ids up one after another and hands each entry found to the sink as JSON, so one lookup
 * ends before the next begins.
 */
#include "store/sessions_changed.h"

#include <nlohmann/json.hpp>

#include "events/event_sink.h"
#include "store/session_queries.h"

namespace nolm::store {

boost::asio::awaitable<void> emit_sessions_changed(std::vector<std::string> session_ids,
                                                   events::EventSink& sink) {
  for (auto& id : session_ids) {
    auto entry = co_await find_session(std::move(id));
    if (!entry || !*entry) continue;
    sink.emit("session_changed", records::write_session_index_item(records::as_value, **entry));
  }
}

}  // namespace nolm::store
