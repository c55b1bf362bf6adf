#pragma once
// The stall watcher's wake-up: events that can change whether a bot's task
// waits on the user make the watcher look again at once instead of at its
// next pass. The event feed raises it for every event it sends.

#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace nolm::stalls {

namespace asio = boost::asio;

// Whether the event matters to stalls: "session_changed", "session_created",
// "session_serving", "session_status", and an "agent_event" whose inner
// payload's "type" is "questions_asked", "permission_requested",
// "permission_decided" or "background_tasks_changed".
bool wakes_stall_watcher(std::string_view event, const nlohmann::json& payload);

// Raises the wake-up when the event matters; never blocks, never fails.
void signal_feed_change(std::string_view event, const nlohmann::json& payload) noexcept;

// Raises the wake-up whatever happened: new facts of another machine.
void wake_stall_scan() noexcept;

// The watcher's wait between passes: true as soon as the wake-up is raised
// (taking it), false once `limit` passes (never for milliseconds::max()). The signal has one
// waiter: raising it while nobody waits leaves one wake-up pending, however often raised.
asio::awaitable<bool> stall_wake(std::chrono::milliseconds limit);

}  // namespace nolm::stalls
