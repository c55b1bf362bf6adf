#pragma once
// A manual clock that outlives its test: tasks the test arms (bot wakes) can
// still be starting their sleep after the test ended, and a clock destroyed
// under them corrupts the heap for the tests that follow.

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/clock.h"

namespace nolm::testing {

inline runtime::ManualClock& lasting_manual_clock(
    std::chrono::system_clock::time_point start = std::chrono::system_clock::now()) {
  static auto* kept = new std::vector<std::unique_ptr<runtime::ManualClock>>;
  static std::mutex kept_lock;
  std::lock_guard guard(kept_lock);
  return *kept->emplace_back(std::make_unique<runtime::ManualClock>(start));
}

}  // namespace nolm::testing
