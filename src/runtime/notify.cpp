/*
 * Parks coroutines in a queue and releases them oldest first, or all together. One lock guards
 * queue and permit, and a permit is stored only while the queue is empty. Waiters are taken out
 * under the lock and woken after it.
 */
#include "runtime/notify.h"

#include <deque>
#include <mutex>

#include "runtime/detail/waiter.h"

namespace nolm::runtime {

struct Notify::State {
  std::mutex lock;  // guards permit and waiters
  bool permit = false;
  std::deque<detail::Waiter> waiters;
};

Notify::Notify() : state_(std::make_unique<State>()) {}
Notify::~Notify() = default;

void Notify::notify_one() {
  std::unique_lock lock(state_->lock);
  if (state_->waiters.empty()) {
    state_->permit = true;
    return;
  }
  detail::Waiter next = std::move(state_->waiters.front());
  state_->waiters.pop_front();
  lock.unlock();
  std::move(next).wake();
}

void Notify::notify_all() {
  std::deque<detail::Waiter> woken;
  {
    std::lock_guard lock(state_->lock);
    woken.swap(state_->waiters);
  }
  for (auto& waiter : woken) std::move(waiter).wake();
}

asio::awaitable<void> Notify::notified() {
  State* state = state_.get();
  // Checking the permit and queueing happen under one lock, so a notify_one() in between is not
  // lost.
  co_await detail::suspend([state](detail::Waiter waiter) {  // trivial-capture
    std::unique_lock lock(state->lock);
    if (!state->permit) {
      state->waiters.push_back(std::move(waiter));
      return;
    }
    state->permit = false;
    lock.unlock();
    std::move(waiter).wake();
  });
}

// Loops because another task may raise the flag again before the woken one runs.
asio::awaitable<void> BusyFlag::idle() {
  while (busy_) co_await done_.notified();
}

}  // namespace nolm::runtime
