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

AsyncMutex::AsyncMutex() : state_(std::make_unique<State>()) {}
AsyncMutex::~AsyncMutex() = default;

AsyncMutex::Guard::Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() {
  if (auto* mutex = std::exchange(mutex_, nullptr)) mutex->unlock();
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->lock);
  if (state_->held) return std::nullopt;
  state_->held = true;
  return Guard(this);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto guard = try_lock()) co_return std::move(*guard);
  State* state = state_.get();
  co_await detail::suspend([state](detail::Waiter waiter) {  // trivial-capture
    std::unique_lock lock(state->lock);
    if (state->held) {
      state->waiters.push_back(std::move(waiter));
      return;
    }
    // Released between try_lock and here.
    state->held = true;
    lock.unlock();
    std::move(waiter).wake();
  });
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  std::unique_lock lock(state_->lock);
  if (state_->waiters.empty()) {
    state_->held = false;
    return;
  }
  // `held` stays set: the lock passes to the oldest waiter.
  detail::Waiter next = std::move(state_->waiters.front());
  state_->waiters.pop_front();
  lock.unlock();
  std::move(next).wake();
}

}  // namespace nolm::runtime
