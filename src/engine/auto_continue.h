#pragma once
// Index changes the event handler makes on the agent's word: the model it
// fell back to, and the time a rate-limited session continues by itself,
// with the timer that sends it "continue" then and the user's switch.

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
namespace nolm::runtime {
class Clock;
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

// The clock of the continue timers: the system's unless a test sets its own
// (nullptr restores the system's). Read when a timer starts.
void set_auto_continue_clock(runtime::Clock* clock);

// Starts the timer that, at `due` (RFC 3339), sends the session "continue"
// if its continueAt still equals `due`; returns at once.
void spawn_auto_continue(std::string session_id, std::string due, events::EventSink& sink);

// The timer's body: sleeps until `due` (at most a day per sleep, reading the
// clock again, so a far date never overflows one wait), then sends with
// `due` as the claim mark. Failures are logged.
asio::awaitable<void> continue_session(std::string due, std::string session_id,
                                       events::EventSink& sink, runtime::Clock& clock);

// Switches the pending continue off (on = false) or back on; saves and
// emits "session_changed" only when a continueAt is pending and the switch
// changes. An unknown session is no error.
asio::awaitable<Result<>> set_auto_continue(std::string session_id, bool on,
                                            events::EventSink& sink);

}  // namespace nolm::engine
