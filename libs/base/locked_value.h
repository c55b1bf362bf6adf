#pragma once
// A value that several threads read and replace whole. Every access takes
// the value's own lock and copies, so a reader never sees half a change.

#include <mutex>
#include <utility>

namespace nolm {

template <class T>
class LockedValue {
 public:
  T get() const {
    std::lock_guard guard(lock_);
    return value_;
  }
  void set(T value) {
    std::lock_guard guard(lock_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex lock_;
  T value_{};
};

}  // namespace nolm
