#pragma once
// A hash map of ids to values in one flat array: open addressing, linear
// probing in Robin Hood order (an entry never sits farther from its home than
// the one it passes) and removal by shifting the run back, with no
// tombstones. Increasing numeric ids land side by side at their homes, so a
// removal moves nothing and a missing id is told after a step or two; a
// short text id stays inline in its std::string. Allocates only to grow.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace nolm::runtime {

template <class Id, class Value>
class RobinHoodMap {
 public:
  size_t size() const noexcept { return count_; }

  // The value under `id`, made empty when new; true when new.
  std::pair<Value*, bool> insert(const Id& id) {
    if (2 * (count_ + 1) > entries_.size()) grow();
    size_t i = home(id);
    uint32_t probe = 1;
    for (;; i = next(i), ++probe) {
      Entry& entry = entries_[i];
      if (entry.probe < probe) break;  // free, or where `id` would have been
      if (entry.id == id) return {&entry.value, false};
    }
    // The new entry takes this place; the ones after it move one on, each
    // to the first place whose entry is nearer its home.
    Entry carried{id, Value(), probe};
    for (size_t at = i;; at = next(at), ++carried.probe) {
      Entry& entry = entries_[at];
      if (entry.probe == 0) {
        entry = std::move(carried);
        break;
      }
      if (entry.probe < carried.probe) std::swap(entry, carried);
    }
    ++count_;
    return {&entries_[i].value, true};
  }

  // The value under `id`; none when there is none.
  const Value* find(const Id& id) const noexcept {
    if (count_ == 0) return nullptr;
    size_t i = home(id);
    for (uint32_t probe = 1;; i = next(i), ++probe) {
      const Entry& entry = entries_[i];
      if (entry.probe < probe) return nullptr;
      if (entry.id == id) return &entry.value;
    }
  }

  // Takes the value under `id` out; empty when there is none.
  Value take(const Id& id) {
    if (count_ == 0) return Value();
    size_t i = home(id);
    for (uint32_t probe = 1;; i = next(i), ++probe) {
      Entry& entry = entries_[i];
      if (entry.probe < probe) return Value();
      if (entry.id == id) break;
    }
    Value taken = std::move(entries_[i].value);
    for (size_t after = next(i); entries_[after].probe > 1; i = after, after = next(after)) {
      entries_[i] = std::move(entries_[after]);
      --entries_[i].probe;
    }
    entries_[i].probe = 0;
    entries_[i].value = Value();
    --count_;
    return taken;
  }

  void swap(RobinHoodMap& other) noexcept {
    entries_.swap(other.entries_);
    std::swap(count_, other.count_);
  }

 private:
  struct Entry {
    Id id{};
    Value value;
    uint32_t probe = 0;  // 0: free; else 1 + the steps from its home
  };

  size_t home(const Id& id) const noexcept { return std::hash<Id>{}(id) & (entries_.size() - 1); }
  size_t next(size_t i) const noexcept { return (i + 1) & (entries_.size() - 1); }

  void grow() {
    std::vector<Entry> old(std::max<size_t>(16, 2 * entries_.size()));
    old.swap(entries_);
    count_ = 0;
    for (Entry& entry : old) {
      if (entry.probe == 0) continue;
      *insert(entry.id).first = std::move(entry.value);
    }
  }

  std::vector<Entry> entries_;  // empty, or a power of two in size
  size_t count_ = 0;
};

}  // namespace nolm::runtime
