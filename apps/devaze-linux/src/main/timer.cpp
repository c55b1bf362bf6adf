/*
 * Hands the host a delayed action tagged with a number, and lets it act only while the shared
 * generation still equals that number.
 */
#include "main/timer.h"

namespace nolm::devaze {

void Timer::start(const Host& host, std::chrono::milliseconds delay, std::function<void()> action) {
  start(stop(), host, delay, std::move(action));
}

void Timer::start(Turn turn, const Host& host, std::chrono::milliseconds delay,
                  std::function<void()> action) {
  if (!host.after) return;
  host.after(delay,
             [generation = std::weak_ptr<uint64_t>(generation_), turn, action = std::move(action)] {
               auto current = generation.lock();
               if (current && *current == turn.value) action();
             });
}

// Raising the number is the whole cancellation: a superseded action still fires in the host but
// finds a mismatch.
Timer::Turn Timer::stop() { return Turn{++*generation_}; }

}  // namespace nolm::devaze
