#pragma once
// One timer of the model. The host's event loop keeps the time; the timer
// decides whether a due action still counts: each start replaces the one
// before it, so only the newest start's action runs, a stop drops the one
// pending, and a timer that is gone never acts. UI thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "main/host.h"

namespace nolm::devaze {

class Timer {
 public:
  // A start taken ahead of its time (a flash named when its label shows and
  // timed once the answer comes): it acts only when the timer was neither
  // started nor stopped in between.
  struct Turn {
    uint64_t value = 0;
  };

  Timer() = default;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Runs `action` after `delay` unless the timer is started or stopped
  // again first; nothing without the host's timers.
  void start(const Host& host, std::chrono::milliseconds delay, std::function<void()> action);
  void start(Turn turn, const Host& host, std::chrono::milliseconds delay,
             std::function<void()> action);
  // Drops the pending action; the turn of the next start.
  Turn stop();

 private:
  // Shared with the actions handed to the host, which outlive the timer.
  std::shared_ptr<uint64_t> generation_ = std::make_shared<uint64_t>(0);
};

}  // namespace nolm::devaze
