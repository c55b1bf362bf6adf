#pragma once
// A counted reference to an object that keeps its own count (`hold()` and
// `let_go()`, as the pooled slots do), so that the last reference let go
// hands the object back to its owner (a pool) rather than freeing it.

#include <utility>

namespace nolm::runtime {

template <class T>
class CountedRef {
 public:
  CountedRef() noexcept = default;
  // Takes over one hold the caller already counted.
  static CountedRef adopt(T* object) noexcept {
    CountedRef ref;
    ref.object_ = object;
    return ref;
  }
  CountedRef(const CountedRef& other) noexcept : object_(other.object_) {
    if (object_) object_->hold();
  }
  CountedRef(CountedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  CountedRef& operator=(CountedRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~CountedRef() {
    if (object_) object_->let_go();
  }
  T* operator->() const noexcept { return object_; }
  T& operator*() const noexcept { return *object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

}  // namespace nolm::runtime
