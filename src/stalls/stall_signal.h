#pragma once
// Two signals: the feed's change notification, raised for every event that
// can change whether a bot's task waits on the user, and the stall scan's
// wake-up, given when another machine's facts change.

#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace nolm::runtime {
class Notify;
}

namespace nolm::stalls {

namespace asio = boost::asio;

// Whether the event matters to stalls: "session_changed", "session_created",
// "session_serving", "session_status", and an "agent_event" whose inner
// payload's "type" is "questions_asked", "permission_requested",
// "permission_decided" or "background_tasks_changed".
bool wakes_stall_watcher(std::string_view event, const nlohmann::json& payload);

// The feed's change notification: every task waiting on it now wakes.
runtime::Notify& feed_changed();
// Wakes the waiters of feed_changed when the event matters; never blocks,
// never fails.
void signal_feed_change(std::string_view event, const nlohmann::json& payload) noexcept;

// Gives the stall scan's wake-up: new facts of another machine.
void stall_wake() noexcept;

// The scanner's wait between scans: true as soon as the wake-up is given
// (taking it), false once `limit` passes (never for milliseconds::max()). The signal has one
// waiter: giving it while nobody waits leaves one wake-up pending, however often given.
// When both are ready (the time ran out and a wake-up came, or a wake-up
// is pending and `limit` is 0), either may win; a wake-up that loses stays
// pending.
asio::awaitable<bool> wait_stall_wake(std::chrono::milliseconds limit);

}  // namespace nolm::stalls
