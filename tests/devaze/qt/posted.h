#pragma once
// What a link thread posts, kept with when it came, for tests to wait on.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "server/app_event.h"

namespace nolm::devaze {

// The events the link posts, as they come, with when they came.
class Posted {
 public:
  void push(AppEvent e) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::chrono::steady_clock::now(), std::move(e));
    cv_.notify_all();
  }
  template <class E>
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard lock(mutex_);
    std::vector<std::chrono::steady_clock::time_point> out;
    for (auto& [t, e] : events_)
      if (std::holds_alternative<E>(e)) out.push_back(t);
    return out;
  }
  // Waits for the n-th event of kind E (1-based) and returns it.
  template <class E>
  std::optional<E> wait(size_t n = 1, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    std::optional<E> found;
    cv_.wait_for(lock, limit, [&] {
      size_t seen = 0;
      for (auto& [t, e] : events_)
        if (auto* x = std::get_if<E>(&e); x && ++seen == n) found = *x;
      return found.has_value();
    });
    return found;
  }
  // Waits for the first event of kind E that `match` takes.
  template <class E, class F>
  std::optional<E> wait_until(F&& match,
                              std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    std::unique_lock lock(mutex_);
    std::optional<E> found;
    cv_.wait_for(lock, limit, [&] {
      for (auto& [t, e] : events_)
        if (auto* x = std::get_if<E>(&e); x && match(*x)) {
          found = *x;
          return true;
        }
      return false;
    });
    return found;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  template <class E>
  size_t count() {
    return times<E>().size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, AppEvent>> events_;
};

}  // namespace nolm::devaze
