#pragma once
// Timed waits that share one timer per io_context, so that a wait with a
// deadline costs two short list operations under a lock rather than a timer
// of its own. A wait derives from TimedWait, arms it before it parks and
// disarms it however the wait ends; the timer calls `deadline_passed` on each
// wait that comes due first.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>

namespace nolm::runtime {

namespace asio = boost::asio;

class SharedDeadlineTimer;

class TimedWait {
 public:
  TimedWait() = default;
  TimedWait(const TimedWait&) = delete;
  TimedWait& operator=(const TimedWait&) = delete;

  // Joins the timed waits of `executor`'s execution context, due at
  // `deadline`; one deadline at a time. Nothing once that context shut down.
  void arm(std::chrono::steady_clock::time_point deadline, const asio::any_io_executor& executor);
  // Leaves them, unless the deadline passed already (it left them then).
  void disarm();

 protected:
  ~TimedWait() = default;
  // Called by the timer, out of its queue already, under the timer's lock:
  // it wakes the waiter deferred, never inline, since the waiter disarms
  // this under the same lock.
  virtual void deadline_passed() = 0;

 private:
  friend class SharedDeadlineTimer;
  // All guarded by the timer's lock; linked only between arm and disarm.
  std::chrono::steady_clock::time_point deadline_;
  TimedWait* earlier_ = nullptr;
  TimedWait* later_ = nullptr;
  int queue_ = -1;  // -1: not waiting there
  SharedDeadlineTimer* timer_ = nullptr;
};

}  // namespace nolm::runtime
