#pragma once
// A queue (bounded or not) whose pop and full push wait, and the waiting
// room under it. Every wait can be cancelled (as a parallel group abandons
// its loser), and a close wakes every waiter, the ones blocked on a full
// queue included, which Asio's channels do not.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace nolm::runtime {

namespace asio = boost::asio;

// Coroutines parked until something changes; guarded by its owner's lock.
class Waiters {
 public:
  struct Slot;
  // Under the owner's lock: a slot that the next wake_all() fills.
  std::shared_ptr<Slot> park(const asio::any_io_executor& executor);
  // Under the owner's lock: wakes every slot parked so far.
  void wake_all();
  // Under the owner's lock: wakes the oldest slot, if any.
  void wake_one();
  // Under the owner's lock: drops a slot whose wait was given up, so that a
  // wake_one() reaches a waiter that is still there.
  void forget(const std::shared_ptr<Slot>& slot);
  // Without the lock: returns once woken (true) or cancelled (false).
  static asio::awaitable<bool> wait(std::shared_ptr<Slot> slot);
  // Under the owner's lock: slots still parked (a cancelled one goes at the next park).
  size_t size() const { return slots_.size(); }

 private:
  std::deque<std::shared_ptr<Slot>> slots_;
};

template <class T>
class Queue {
 public:
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();
  explicit Queue(size_t capacity = kUnbounded) : capacity_(capacity) {}

  // False when closed, released or full.
  bool try_push(T value) {
    std::lock_guard lock(lock_);
    if (closed_ || released_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    readers_.wake_all();
    return true;
  }
  // Waits while full; false once closed (or the wait was cancelled).
  asio::awaitable<bool> push(T value) {
    auto executor = co_await asio::this_coro::executor;
    while (true) {
      std::shared_ptr<Waiters::Slot> slot;
      {
        std::lock_guard lock(lock_);
        if (closed_ || released_) co_return false;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(value));
          readers_.wake_all();
          co_return true;
        }
        slot = writers_.park(executor);
      }
      // A task cancelled before this wait began (woken, then beaten to the
      // place, then parked again) throws at the co_await, past the give-up
      // below; a wake handed to its slot meanwhile was lost to every pusher.
      bool woken = false;
      std::exception_ptr thrown;
      try {
        woken = co_await Waiters::wait(slot);
      } catch (...) {
        thrown = std::current_exception();
      }
      if (!woken) {
        // Given up: a wake meant for room that this wait may have taken
        // goes to the next pusher.
        {
          std::lock_guard lock(lock_);
          writers_.forget(slot);
          if (!closed_ && items_.size() < capacity_) writers_.wake_one();
        }
        if (thrown) std::rethrow_exception(thrown);
        co_return false;
      }
    }
  }
  std::optional<T> try_pop() {
    std::lock_guard lock(lock_);
    return take();
  }
  // The oldest item; nothing once closed (what it still held is dropped).
  // Not for one arm of a race: given up after it took an item, the item is
  // lost. Race ready() and take with try_pop.
  asio::awaitable<std::optional<T>> pop() {
    auto executor = co_await asio::this_coro::executor;
    while (true) {
      std::shared_ptr<Waiters::Slot> slot;
      {
        std::lock_guard lock(lock_);
        if (auto item = take()) co_return item;
        if (closed_ || released_) co_return std::nullopt;
        slot = readers_.park(executor);
      }
      if (!co_await Waiters::wait(std::move(slot))) co_return std::nullopt;
    }
  }
  // Waits until an item is there or the queue closed, taking nothing.
  asio::awaitable<void> ready() {
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Waiters::Slot> slot;
    {
      std::lock_guard lock(lock_);
      if (closed_ || released_ || !items_.empty()) co_return;
      slot = readers_.park(executor);
    }
    co_await Waiters::wait(std::move(slot));
  }
  // The sending side lets go: nothing more goes in, and pop hands out what
  // is still there before it answers nothing, as a closed queue does.
  void release() {
    std::lock_guard lock(lock_);
    released_ = true;
    readers_.wake_all();
    writers_.wake_all();
  }
  void close() {
    std::lock_guard lock(lock_);
    closed_ = true;
    items_.clear();
    readers_.wake_all();
    writers_.wake_all();
  }
  // Closed or released.
  bool closed() const {
    std::lock_guard lock(lock_);
    return closed_ || released_;
  }
  size_t size() const {
    std::lock_guard lock(lock_);
    return items_.size();
  }

 private:
  std::optional<T> take() {
    if (closed_ || items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    writers_.wake_one();  // one pusher a free place: a crowd of them is not all woken
    return out;
  }

  const size_t capacity_;
  mutable std::mutex lock_;  // guards the fields below
  std::deque<T> items_;
  bool closed_ = false;
  bool released_ = false;  // closed to pushes only
  Waiters readers_;        // pop and ready
  Waiters writers_;        // push, waiting for room
};

}  // namespace nolm::runtime
