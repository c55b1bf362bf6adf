/*
 * Keeps one process-wide hook, which a reached point runs on the calling thread while the flag is
 * set.
 */
#include "base/crash_points.h"

#include <atomic>

namespace nolm {

namespace {

struct CrashHook {
  std::atomic<bool> armed{false};
  std::function<void(std::string_view)> run;
};

CrashHook& crash_hook() {
  static auto* hook = new CrashHook();
  return *hook;
}

}  // namespace

void crash_point(std::string_view name) {
  CrashHook& hook = crash_hook();
  if (hook.armed.load(std::memory_order_acquire)) hook.run(name);
}

void on_crash_point_for_tests(std::function<void(std::string_view)> hook) {
  CrashHook& h = crash_hook();
  h.armed.store(false, std::memory_order_release);
  h.run = std::move(hook);
  // Set last: a thread that sees true here also sees the finished run. An empty hook leaves it
  // false.
  h.armed.store(static_cast<bool>(h.run), std::memory_order_release);
}

}  // namespace nolm
