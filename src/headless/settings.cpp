/*
 * Keeps the process-wide settings record behind a mutex and hands out copies, so a later
 * replacement leaves a caller's copy unchanged.
 */
#include "headless/settings.h"

#include <mutex>

#include "runtime/clock.h"

namespace nolm::headless {

namespace {

struct Stored {
  std::mutex mutex;
  HeadlessSettings settings;
};

Stored& stored() {
  static auto* s = new Stored();
  return *s;
}

}  // namespace

HeadlessSettings headless_settings() {
  auto& s = stored();
  std::lock_guard lock(s.mutex);
  return s.settings;
}

void set_headless_settings(HeadlessSettings settings) {
  auto& s = stored();
  std::lock_guard lock(s.mutex);
  s.settings = std::move(settings);
}

// The record only borrows its clock, so whoever sets one must keep it alive while in use.
runtime::Clock& headless_clock() {
  auto* clock = headless_settings().clock;
  return clock ? *clock : runtime::Clock::system();
}

}  // namespace nolm::headless
