/*
 * Serves time from two clocks: one passes through to the standard clocks and the runtime's timers,
 * the other holds its own wall and monotonic times under a lock. A manual sleep files a oneshot
 * sender under its monotonic end and waits on the receiver. Advancing moves both times, takes out
 * the entries now due and sends to them.
 */
#include "runtime/clock.h"

#include <utility>
#include <vector>

#include "runtime/oneshot.h"
#include "runtime/runtime.h"

namespace nolm::runtime {

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::now();
  }
  asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) override {
    co_await runtime::sleep_for(duration);
  }
};

}  // namespace

Clock& Clock::system() {
  // Never deleted, so code that runs during static destruction can still use it.
  static auto* clock = new SystemClock;
  return *clock;
}

struct ManualClock::Sleeper {
  explicit Sleeper(OneshotSender<bool> s) : sender(std::move(s)) {}
  OneshotSender<bool> sender;
};

ManualClock::ManualClock(std::chrono::system_clock::time_point start) : now_(start) {}

ManualClock::~ManualClock() {
  // A sleep still waiting would wake into a clock that is gone: it is parked
  // for good instead (its task never goes on).
  static auto* parked = new std::vector<std::shared_ptr<Sleeper>>;
  static std::mutex parked_lock;
  std::lock_guard guard(lock_);
  std::lock_guard keep(parked_lock);
  for (auto& [end, sleeper] : sleepers_) parked->push_back(std::move(sleeper));
  sleepers_.clear();
}

std::chrono::system_clock::time_point ManualClock::now() const {
  std::lock_guard guard(lock_);
  return now_;
}

std::chrono::steady_clock::time_point ManualClock::monotonic_now() const {
  std::lock_guard guard(lock_);
  return monotonic_;
}

void ManualClock::set_wall_time(std::chrono::system_clock::time_point at) {
  std::lock_guard guard(lock_);
  now_ = at;
}

asio::awaitable<void> ManualClock::sleep_for(std::chrono::milliseconds duration) {
  auto [sender, receiver] = make_oneshot<bool>();
  {
    std::lock_guard guard(lock_);
    asked_.push_back(duration);
    // The end is computed and filed under one lock, so an advance() cannot slip in between. A zero
    // or negative duration is recorded in asked_ but never filed: wait_started() counts it,
    // wait_sleeping() does not.
    if (duration.count() > 0) {
      sleepers_.emplace(monotonic_ + duration, std::make_shared<Sleeper>(std::move(sender)));
    } else {
      sender.send(true);
    }
  }
  changed_.notify_all();
  (void)co_await receiver.recv();
}

void ManualClock::advance(std::chrono::milliseconds by) {
  std::vector<std::shared_ptr<Sleeper>> due;
  {
    std::lock_guard guard(lock_);
    now_ += by;
    monotonic_ += by;
    // upper_bound keeps a sleep ending exactly now among the due: with sleeps filed at 100 and 200
    // ms, advance(100) from 0 wakes the first and leaves the second.
    auto end = sleepers_.upper_bound(monotonic_);
    for (auto it = sleepers_.begin(); it != end; ++it) due.push_back(std::move(it->second));
    sleepers_.erase(sleepers_.begin(), end);
  }
  // Sent after the lock is released, so a woken task can call back into the clock.
  for (auto& sleeper : due) sleeper->sender.send(true);
  changed_.notify_all();
}

std::vector<std::chrono::milliseconds> ManualClock::asked() const {
  std::lock_guard guard(lock_);
  return asked_;
}

std::size_t ManualClock::sleeping() const {
  std::lock_guard guard(lock_);
  return sleepers_.size();
}

bool ManualClock::wait_sleeping(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, limit, [&] { return sleepers_.size() >= count; });
}

// asked_ only grows, so finished sleeps count too: to await one more round, pass the earlier
// asked().size() plus 1.
bool ManualClock::wait_started(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, limit, [&] { return asked_.size() >= count; });
}

}  // namespace nolm::runtime
