#pragma once
// An unbounded queue for many senders and one receiver: a push never blocks
// and wakes the receiver (the waker, called outside the lock) when it finds
// the queue empty; once closed, pushes are refused and dropped.

#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <vector>

namespace nolm::devaze {

template <class T>
class MessageQueue {
 public:
  bool push(T item) {
    std::vector<T> one;
    one.push_back(std::move(item));
    return push_all(std::move(one));
  }
  // All of them in one go: the receiver takes them in one flush.
  bool push_all(std::vector<T> items) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;  // `items` dies after the lock is released
      const bool was_empty = items_.empty();
      for (auto& item : items) items_.push_back(std::move(item));
      if (was_empty && !items_.empty()) wake = waker_;
    }
    if (wake) wake();
    return true;
  }
  std::vector<T> take_all() {
    std::lock_guard lock(mutex_);
    std::vector<T> out(std::make_move_iterator(items_.begin()),
                       std::make_move_iterator(items_.end()));
    items_.clear();
    return out;
  }
  void set_waker(std::function<void()> waker) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      waker_ = std::move(waker);
      if (!items_.empty()) wake = waker_;
    }
    if (wake) wake();
  }
  void close() {
    std::deque<T> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    waker_ = nullptr;
    dropped.swap(items_);
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::function<void()> waker_;
  bool closed_ = false;
};

}  // namespace nolm::devaze
