#pragma once
// An async mutex: `co_await mutex.lock()` suspends the coroutine, not the
// thread, and waiters get the lock strictly in the order they asked for it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

namespace nolm::runtime {

namespace asio = boost::asio;

class AsyncMutex {
  struct State;

 public:
  // Holds the lock until destroyed or unlock() is called. Move-only. It
  // shares the lock's state, so a guard that outlives its mutex (a task
  // handed the lock whose frame ends only with the runtime) releases safely.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();
    void unlock();
    bool owns_lock() const { return state_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. A release hands the lock straight to the oldest
  // waiter, so no later caller (nor try_lock) can overtake it.
  asio::awaitable<Guard> lock();
  // The lock when it is free and nobody waits for it, else none.
  std::optional<Guard> try_lock();
  // Waits for the lock in arrival order, at most `limit`; none once the limit
  // passes, the wait then leaving the queue.
  asio::awaitable<std::optional<Guard>> lock_within(std::chrono::nanoseconds limit);

 private:
  static void unlock(State& state);

  std::shared_ptr<State> state_;
};

}  // namespace nolm::runtime
