#pragma once
// Waits for a condition that another process or thread makes true.

#include <chrono>
#include <functional>
#include <thread>

namespace nolm::testing {

// Polls every 10 ms; the limit only bounds a wait that ends on the event.
inline bool eventually(const std::function<bool()>& ready,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

}  // namespace nolm::testing
