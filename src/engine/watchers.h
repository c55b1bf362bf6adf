#pragma once
// The two background watchers of live sessions, each started once in the
// life of the process: the idle-agent watcher (every 60 seconds) closes
// agents idle for 15 minutes; the served-ports watcher (every 15 seconds)
// reports the ports a session's processes serve.

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace nolm::events {
class EventSink;
}

namespace nolm::engine {

void spawn_idle_watcher();
// Keeps the sink of the first call.
void spawn_serving_watcher(events::EventSink& sink);

// One pass of the served-ports watcher: the sessions with only shell
// background tasks and no turn running get their agent tree's listening
// ports scanned, and "session_serving" when the list changed.
boost::asio::awaitable<void> report_serving_ports(events::EventSink& sink);

// The watchers' time: the runtime's steady clock and timers.
struct PeriodClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::time_point)> wait_until;
};

// Runs `pass` at once and then once every `period` counted from the first
// start, however long each pass takes; after a pass that overran one or
// more periods the next ones run at once until the schedule is caught up.
// Ends when a pass answers false.
boost::asio::awaitable<void> run_on_period(std::chrono::steady_clock::duration period,
                                           std::function<boost::asio::awaitable<bool>()> pass,
                                           PeriodClock clock);

}  // namespace nolm::engine
