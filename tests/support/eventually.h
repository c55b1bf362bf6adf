#pragma once
// Waits for a condition that another process or thread makes true.

#include <chrono>
#include <functional>
#include <thread>

namespace nolm::testing {

// Looks every `every` (longer where a look is costly: one that runs a program
// or asks a server); the limit only bounds a wait that ends on the event.
inline bool eventually(const std::function<bool()>& ready,
                       std::chrono::milliseconds limit = std::chrono::seconds(20),
                       std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(every);
  }
  return ready();
}

}  // namespace nolm::testing
