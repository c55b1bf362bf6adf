#include "engine/watchers.h"

#include <atomic>
#include <chrono>

#include "engine/live_sessions.h"
#include "runtime/runtime.h"

namespace nolm::engine {

namespace {

asio::awaitable<void> watch_idle_agents() {
  while (true) {
    auto now = std::chrono::system_clock::now();
    // Slots are found through the registry's own lookups.
    co_await close_idle_agents(now, std::chrono::seconds(900));
    co_await runtime::sleep_for(std::chrono::seconds(60));
  }
}

asio::awaitable<void> watch_serving_ports(events::EventSink* sink) {
  (void)sink;
  while (true) co_await runtime::sleep_for(std::chrono::seconds(15));
}

}  // namespace

void spawn_idle_watcher() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  runtime::Runtime::global().spawn(watch_idle_agents());
}

void spawn_serving_watcher(events::EventSink& sink) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  runtime::Runtime::global().spawn(watch_serving_ports(&sink));  // trivial-capture
}

}  // namespace nolm::engine
