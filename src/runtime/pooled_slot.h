#pragma once
// A one-value slot between one sender and one receiver, taken from a pool
// and given back to it by the last of its holders, so that a request and its
// reply allocate nothing once as many were in flight as ever before. The
// receiver waits for the slot to settle, with a deadline on its context's
// shared timer or none; the sender fills it and wakes the waiter, later or at
// once.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/parked_handler.h"
#include "runtime/shared_deadline_timer.h"

namespace nolm::runtime {

// The untyped part of a slot: whether it settled and the parked waiter.
// Held by the receiver and the sender, each counted.
class PooledSlotCore : private TimedWait {
 public:
  PooledSlotCore() = default;
  PooledSlotCore(const PooledSlotCore&) = delete;
  PooledSlotCore& operator=(const PooledSlotCore&) = delete;

  std::mutex lock;  // guards every field here and the typed value
  bool sent = false;
  bool sender_gone = false;
  bool receiver_gone = false;
  bool expired = false;  // the deadline of the one wait passed

  // Waits until the slot settles or `deadline` passes (none: no deadline).
  // True when it settled; the value is looked at before the deadline. The
  // caller holds the slot for the wait.
  asio::awaitable<bool> settled_by(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Wakes a parked waiter; called after a change, without `lock`.
  void wake(Resume how = Resume::later);

  ParkedHandler parked;  // guarded by lock

  void hold() noexcept { holders_.fetch_add(1, std::memory_order_relaxed); }
  void let_go() noexcept {
    if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) recycle();
  }

 protected:
  virtual ~PooledSlotCore() = default;
  // Called once no one holds the slot.
  virtual void recycle() noexcept = 0;
  // As new, with `holders` holds.
  void restart(uint32_t holders) noexcept;

  std::atomic<uint32_t> holders_{0};

 private:
  // Marks the slot expired and wakes the waiter, deferred.
  void deadline_passed() override;
};

template <class T>
class SlotPool;

template <class T>
class PooledSlot final : public PooledSlotCore {
 public:
  explicit PooledSlot(SlotPool<T>& pool) : pool_(pool) {}
  ~PooledSlot() override = default;
  std::optional<T> value;

 private:
  friend class SlotPool<T>;
  void recycle() noexcept override {
    value.reset();
    pool_.give_back(this);
  }
  SlotPool<T>& pool_;
  PooledSlot* next_free_ = nullptr;  // guarded by the pool's lock while free
};

// The slots of one owner: a free list that grows only when more slots are
// taken at once than ever before. Each slot taken holds the pool, and so does
// its owner, so it outlives both: the owner lets go of it instead of
// deleting it.
template <class T>
class SlotPool {
 public:
  static SlotPool* make() { return new SlotPool(); }
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;

  // A fresh slot with two holds: its receiver's and its sender's.
  PooledSlot<T>* take() {
    PooledSlot<T>* slot = nullptr;
    {
      std::lock_guard guard(lock_);
      if (free_) slot = std::exchange(free_, free_->next_free_);
    }
    if (!slot) slot = new PooledSlot<T>(*this);
    refs_.fetch_add(1, std::memory_order_relaxed);
    slot->restart(2);
    return slot;
  }

  void give_back(PooledSlot<T>* slot) noexcept {
    {
      std::lock_guard guard(lock_);
      slot->next_free_ = std::exchange(free_, slot);
    }
    let_go();
  }

  void let_go() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  SlotPool() = default;
  ~SlotPool() {
    while (free_) delete std::exchange(free_, free_->next_free_);
  }

  std::mutex lock_;
  PooledSlot<T>* free_ = nullptr;  // guarded by lock_
  std::atomic<size_t> refs_{1};
};

}  // namespace nolm::runtime
