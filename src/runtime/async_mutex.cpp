#include "runtime/async_mutex.h"

#include <deque>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/detail/waiter.h"

namespace nolm::runtime {

namespace {
// A queued wait; a timed one carries the mark its time-out looks for.
struct Queued {
  detail::Waiter waiter;
  std::shared_ptr<bool> granted;  // timed waits only; guarded by the state's lock
};
}  // namespace

struct AsyncMutex::State {
  std::mutex lock;  // guards held and waiters
  bool held = false;
  std::deque<Queued> waiters;
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}
AsyncMutex::~AsyncMutex() {
  // Coroutines still waiting are dropped, as a destroyed mutex never hands
  // them the lock (each also holds the state, which would keep them parked
  // for good).
  std::deque<Queued> dropped;
  {
    std::lock_guard lock(state_->lock);
    dropped.swap(state_->waiters);
  }
}

AsyncMutex::Guard::Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}

AsyncMutex::Guard::Guard(Guard&& other) noexcept = default;

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() {
  if (auto state = std::move(state_)) AsyncMutex::unlock(*state);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->lock);
  if (state_->held) return std::nullopt;
  state_->held = true;
  return Guard(state_);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto guard = try_lock()) co_return std::move(*guard);
  // The waiter holds the state, not the mutex: the lock it is handed may
  // outlive the mutex object.
  std::shared_ptr<State> state = state_;
  co_await detail::suspend([raw = state.get()](detail::Waiter waiter) {  // trivial-capture
    std::unique_lock lock(raw->lock);
    if (raw->held) {
      raw->waiters.push_back({std::move(waiter), nullptr});
      return;
    }
    // Released between try_lock and here.
    raw->held = true;
    lock.unlock();
    std::move(waiter).wake();
  });
  co_return Guard(std::move(state));
}

void AsyncMutex::unlock(State& state) {
  std::unique_lock lock(state.lock);
  if (state.waiters.empty()) {
    state.held = false;
    return;
  }
  // `held` stays set: the lock passes to the oldest waiter.
  Queued next = std::move(state.waiters.front());
  state.waiters.pop_front();
  if (next.granted) *next.granted = true;
  lock.unlock();
  std::move(next.waiter).wake();
}

asio::awaitable<std::optional<AsyncMutex::Guard>> AsyncMutex::lock_within(
    std::chrono::nanoseconds limit) {
  if (auto guard = try_lock()) co_return std::move(*guard);
  std::shared_ptr<State> state = state_;
  auto granted = std::make_shared<bool>(false);
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, limit);
  co_await detail::suspend([&state, &granted, &timer](detail::Waiter waiter) {
    std::unique_lock lock(state->lock);
    if (!state->held) {
      state->held = true;
      *granted = true;
      lock.unlock();
      std::move(waiter).wake();
      return;
    }
    state->waiters.push_back({std::move(waiter), granted});
    // Whichever comes first, the release or the time-out, takes the wait out
    // of the queue under the lock and wakes it; the other finds it gone.
    timer->async_wait([state, granted, timer](const boost::system::error_code& error) {
      if (error) return;
      std::unique_lock lock(state->lock);
      for (auto it = state->waiters.begin(); it != state->waiters.end(); ++it) {
        if (it->granted != granted) continue;
        detail::Waiter waiter = std::move(it->waiter);
        state->waiters.erase(it);
        lock.unlock();
        std::move(waiter).wake();
        return;
      }
    });
  });
  bool taken = false;
  {
    // Under the lock: the wait was started under it too.
    std::lock_guard lock(state->lock);
    taken = *granted;
    timer->cancel();
  }
  if (!taken) co_return std::nullopt;
  co_return Guard(std::move(state));
}

}  // namespace nolm::runtime
