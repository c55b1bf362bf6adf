#include "runtime/async_mutex.h"

#include <deque>
#include <mutex>

#include "runtime/detail/waiter.h"

namespace nolm::runtime {

struct AsyncMutex::State {
  std::mutex lock;  // guards held and waiters
  bool held = false;
  std::deque<detail::Waiter> waiters;
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}
AsyncMutex::~AsyncMutex() {
  // Coroutines still waiting are dropped, as a destroyed mutex never hands
  // them the lock (each also holds the state, which would keep them parked
  // for good).
  std::deque<detail::Waiter> dropped;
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
      raw->waiters.push_back(std::move(waiter));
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
  detail::Waiter next = std::move(state.waiters.front());
  state.waiters.pop_front();
  lock.unlock();
  std::move(next).wake();
}

}  // namespace nolm::runtime
