#pragma once
// Index changes the event handler makes on the agent's word: the model it
// fell back to, and the time a rate-limited session continues by itself.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "records/session_index_item.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::engine {

namespace asio = boost::asio;

// Stores the model (no comparison with the old one); none without an entry.
asio::awaitable<Result<std::optional<records::SessionIndexItem>>> set_session_model(
    std::string session_id, std::string model);

// The reset time plus 60 seconds as RFC 3339 with whole seconds, in the
// reset's own offset ("Z" for zero); none when the text does not parse, is
// not later than `now`, or the sum leaves the years 0 to 9999.
std::optional<std::string> continue_at_after(std::string_view resets_at,
                                             std::chrono::system_clock::time_point now);

struct NoSuchSession {};
struct Unchanged {};
using ContinueAtChange = std::variant<NoSuchSession, Unchanged, records::SessionIndexItem>;
// Sets continueAt and clears continueOff; saves only a changed entry.
asio::awaitable<Result<ContinueAtChange>> set_continue_at(std::string session_id,
                                                          std::string continue_at);

// Stores the continuation time and starts the task that continues the
// session then; failures are logged.
asio::awaitable<void> schedule_auto_continue(std::string session_id, std::string resets_at,
                                             events::EventSink& sink);

}  // namespace nolm::engine
