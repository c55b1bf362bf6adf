/*
 * Limits malloc's arenas and trims the heap from a delayed background task, with one flag keeping
 * a single trim pending.
 */
#include "headless_server/memory_trim.h"

#include <malloc.h>

#include <atomic>
#include <chrono>

#include "runtime/blocking.h"
#include "runtime/runtime.h"

namespace nolm::server {

void limit_malloc_arenas() { ::mallopt(M_ARENA_MAX, 2); }

void trim_memory_soon() {
  static std::atomic<bool> armed{false};
  if (armed.exchange(true)) return;
  runtime::Runtime::global().spawn([]() -> asio::awaitable<void> {
    co_await runtime::sleep_for(std::chrono::seconds(1));
    // Cleared before the trim, so memory freed while it runs can arm another.
    armed = false;
    (void)co_await runtime::spawn_blocking([] { ::malloc_trim(0); });
  }());
}

}  // namespace nolm::server
