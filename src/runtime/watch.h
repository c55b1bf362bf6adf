#pragma once
// A watched value: the owner sets it, every change bumps its version and
// wakes all watchers; watchers see only the latest value. Closing it (the
// owner gone) ends every wait.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/queue.h"

namespace nolm::runtime {

template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : value_(std::move(initial)) {}

  void set(T value) {
    std::lock_guard lock(lock_);
    value_ = std::move(value);
    ++version_;
    waiters_.wake_all();
  }
  // Changes the value in place under the lock, as one change.
  template <class F>
  void modify(F&& change) {
    std::lock_guard lock(lock_);
    change(value_);
    ++version_;
    waiters_.wake_all();
  }
  std::pair<T, uint64_t> get() const {
    std::lock_guard lock(lock_);
    return {value_, version_};
  }
  // Returns once the version is past `seen` (true), or the watch closed
  // or the wait was cancelled (false).
  asio::awaitable<bool> changed(uint64_t seen) {
    auto executor = co_await asio::this_coro::executor;
    while (true) {
      std::shared_ptr<Waiters::Slot> slot;
      {
        std::lock_guard lock(lock_);
        if (version_ > seen) co_return true;
        if (closed_) co_return false;
        slot = waiters_.park(executor);
      }
      if (!co_await Waiters::wait(std::move(slot))) co_return false;
    }
  }
  void close() {
    std::lock_guard lock(lock_);
    closed_ = true;
    waiters_.wake_all();
  }
  bool closed() const {
    std::lock_guard lock(lock_);
    return closed_;
  }

 private:
  mutable std::mutex lock_;  // guards the fields below
  T value_;
  uint64_t version_ = 0;
  bool closed_ = false;
  Waiters waiters_;
};

}  // namespace nolm::runtime
