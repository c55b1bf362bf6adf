/*
 * Supplies the steady clock that timed caches read, shifted by an atomic tick count so tests can
 * age entries without waiting.
 */
#include "harness/timed_cache.h"

namespace nolm::harness {

namespace {

std::atomic<int64_t>& clock_offset() {
  static std::atomic<int64_t> offset{0};
  return offset;
}

}  // namespace

std::chrono::steady_clock::time_point cache_now() {
  return std::chrono::steady_clock::now() +
         std::chrono::steady_clock::duration(clock_offset().load());
}

void advance_cache_clock_for_tests(std::chrono::steady_clock::duration by) {
  clock_offset() += by.count();
}

}  // namespace nolm::harness
