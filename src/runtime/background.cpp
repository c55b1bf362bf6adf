#include "runtime/background.h"

#include <cstdio>

#include "runtime/runtime.h"

namespace nolm::runtime {

void spawn_background(asio::awaitable<void> task) noexcept {
  try {
    Runtime::global().spawn(std::move(task));
  } catch (...) {
    // Nobody waits for the task; one that cannot start is only lost.
    std::fputs("[runtime err] a background task could not start\n", stderr);
  }
}

bool spawn_once(std::atomic<bool>& started, const std::function<asio::awaitable<void>()>& make) {
  if (started.exchange(true, std::memory_order_acq_rel)) return false;
  spawn_background(make());
  return true;
}

}  // namespace nolm::runtime
