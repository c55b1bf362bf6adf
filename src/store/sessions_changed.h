#pragma once
// Telling the interfaces that sessions changed: "session_changed" with each
// session's whole index entry, as stored.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace nolm::events {
class EventSink;
}

namespace nolm::store {

// One event per id, in the order given; an id that is not in the index, or
// an index that cannot be read, is skipped without a word.
boost::asio::awaitable<void> emit_sessions_changed(std::vector<std::string> session_ids,
                                                   events::EventSink& sink);

}  // namespace nolm::store
