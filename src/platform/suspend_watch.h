#pragma once
// The machine about to suspend: logind's PrepareForSleep(true) on the system
// bus (DBUS_SYSTEM_BUS_ADDRESS, else the system's), read over sd-bus on a
// thread of its own.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/result.h"

namespace nolm::platform {

class SuspendWatch {
 public:
  ~SuspendWatch();  // stops the thread
  struct State;

 private:
  friend Result<std::unique_ptr<SuspendWatch>> watch_system_suspend(std::function<void()>);
  explicit SuspendWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Calls `on_suspend` on the watch's thread each time the machine is about
// to sleep, from the moment this returns (the match is in place by then).
// Fails when the bus cannot be reached: "could not watch for suspend: {}".
Result<std::unique_ptr<SuspendWatch>> watch_system_suspend(std::function<void()> on_suspend);

// logind's "sleep" inhibitor in "delay" mode: while it is held, a suspend
// waits (up to logind's InhibitDelayMaxSec) until it is let go. Blocking.
class SleepDelay {
 public:
  explicit SleepDelay(int fd) : fd_(fd) {}
  SleepDelay(SleepDelay&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SleepDelay& operator=(SleepDelay&& other) noexcept;
  ~SleepDelay();  // lets go

 private:
  int fd_ = -1;
};
// "could not delay suspend: {}".
Result<SleepDelay> take_sleep_delay(const std::string& why);

}  // namespace nolm::platform
