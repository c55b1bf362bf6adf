#pragma once
// Wall time and waits for the background loops and timers, behind one small
// interface so tests can run them on a clock they move by hand.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace nolm::runtime {

namespace asio = boost::asio;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  // A monotonic instant: what waits and retries are measured on, never set
  // back when the wall time is.
  virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
  // Returns once `duration` of this clock's time has passed.
  virtual asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) = 0;

  // The system clock with the runtime's timers; lives for the whole process.
  static Clock& system();
};

// Time stands still until advance() moves it; a sleep ends once the clock
// reached its end. Sleeps and moves may come from any thread. A sleep still
// waiting when the clock is destroyed never ends.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start);
  ~ManualClock() override;

  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point monotonic_now() const override;
  asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) override;

  // Moves the time on and wakes every sleep that ends by then.
  void advance(std::chrono::milliseconds by);
  // Sets the wall time alone, as a user or time service setting the clock
  // would; the monotonic time and the sleeps are not moved.
  void set_wall_time(std::chrono::system_clock::time_point at);
  // How many sleeps are waiting now.
  std::size_t sleeping() const;
  // Blocks this (non-runtime) thread until at least `count` sleeps wait;
  // false when `limit` of real time passed first.
  bool wait_sleeping(std::size_t count, std::chrono::milliseconds limit) const;
  // Every sleep asked for so far, in order.
  std::vector<std::chrono::milliseconds> asked() const;
  // Blocks until at least `count` sleeps were started since the clock was
  // made, so a test can wait for a loop's next round.
  bool wait_started(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  struct Sleeper;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::chrono::system_clock::time_point now_;           // guarded by lock_
  std::chrono::steady_clock::time_point monotonic_{};   // guarded by lock_
  std::multimap<std::chrono::steady_clock::time_point,  // guarded by lock_
                std::shared_ptr<Sleeper>>
      sleepers_;
  std::vector<std::chrono::milliseconds> asked_;  // guarded by lock_
};

}  // namespace nolm::runtime
