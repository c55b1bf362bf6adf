#pragma once
// A process-wide cache from a key text (a folder, used unchanged) to a list
// and the instant it was stored: fresh while younger than its lifetime, and
// holding at most a fixed number of keys, the oldest stored dropped first,
// since the keys are whatever folder texts clients send. Its lock is held
// for one lookup or one store, never while the list is being made.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace nolm::harness {

// The clock every timed cache reads: steady time plus what the tests moved
// it by.
std::chrono::steady_clock::time_point cache_now();
void advance_cache_clock_for_tests(std::chrono::steady_clock::duration by);

inline constexpr size_t kCachedFolders = 256;

template <class V>
class TimedCache {
 public:
  using Duration = std::chrono::steady_clock::duration;
  static constexpr Duration kUnlimited = Duration::max();

  explicit TimedCache(Duration lifetime, size_t capacity = kCachedFolders)
      : lifetime_(lifetime), capacity_(capacity) {}

  // A copy of the key's list while it is fresh.
  std::optional<V> cached_models(std::string_view key) const {
    std::lock_guard guard(lock_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (lifetime_ != kUnlimited && cache_now() - it->second.stored >= lifetime_)
      return std::nullopt;
    return it->second.value;
  }

  // Replaces any earlier entry of the key; a new key beyond the capacity
  // drops the entry stored longest ago.
  void cache_models(std::string key, V value) {
    std::lock_guard guard(lock_);
    const uint64_t order = next_order_++;
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      by_order_.erase(it->second.order);
      it->second = Entry{cache_now(), order, std::move(value)};
      by_order_.emplace(order, key);
      return;
    }
    while (!by_order_.empty() && entries_.size() >= capacity_.load()) {
      entries_.erase(by_order_.begin()->second);
      by_order_.erase(by_order_.begin());
    }
    by_order_.emplace(order, key);
    entries_.emplace(std::move(key), Entry{cache_now(), order, std::move(value)});
  }

  void clear() {
    std::lock_guard guard(lock_);
    entries_.clear();
    by_order_.clear();
  }

  size_t size() const {
    std::lock_guard guard(lock_);
    return entries_.size();
  }
  void set_capacity_for_tests(size_t capacity) { capacity_ = capacity; }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point stored;
    uint64_t order = 0;
    V value;
  };
  const Duration lifetime_;
  std::atomic<size_t> capacity_;
  mutable std::mutex lock_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by lock_
  std::map<uint64_t, std::string> by_order_;           // guarded by lock_: oldest first
  uint64_t next_order_ = 0;                            // guarded by lock_
};

}  // namespace nolm::harness
