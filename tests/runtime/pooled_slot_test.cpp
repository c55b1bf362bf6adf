#include "runtime/pooled_slot.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <optional>

#include "runtime/counted_ref.h"
#include "runtime/runtime.h"
#include "support/eventually.h"

namespace nolm::runtime {
namespace {

using namespace std::chrono_literals;
using Slot = PooledSlot<int>;
using Ref = CountedRef<Slot>;
using Clock = std::chrono::steady_clock;

// A pool with its owner's hold, let go at the end of the test.
struct Pool {
  SlotPool<int>* pool = SlotPool<int>::make();
  ~Pool() { pool->let_go(); }
  // A fresh slot's two holds, the receiver's and the sender's.
  std::pair<Ref, Ref> take() {
    Slot* slot = pool->take();
    return {Ref::adopt(slot), Ref::adopt(slot)};
  }
};

void send(const Ref& slot, int value) {
  {
    std::lock_guard guard(slot->lock);
    slot->value = value;
    slot->sent = true;
  }
  slot->wake();
}

void drop_sender(const Ref& slot) {
  {
    std::lock_guard guard(slot->lock);
    slot->sender_gone = true;
  }
  slot->wake();
}

// What ends a wait: a value sent before it or during it, the sender gone, or
// the deadline (a wait without one waits for the sender).
TEST(PooledSlot, AWaitEndsOnAValueOnTheSenderGoingOrOnItsDeadline) {
  Runtime runtime({.threads = 2});
  Pool pool;
  struct Case {
    const char* name;
    bool before;   // sent before the wait
    bool sends;    // else the sender goes without sending
    bool expires;  // nothing comes; the deadline passes
    bool no_deadline;
  };
  const Case cases[] = {
      {"sent before", true, true, false, false},
      {"sent while parked", false, true, false, false},
      {"sent while parked, no deadline", false, true, false, true},
      {"sender gone while parked", false, false, false, false},
      {"deadline passed", false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [receiver, sender] = pool.take();
    if (c.before) send(sender, 7);
    std::optional<Clock::time_point> deadline;
    if (!c.no_deadline) deadline = Clock::now() + (c.expires ? 20ms : 30s);
    std::promise<bool> done;
    asio::co_spawn(runtime.executor(), receiver->settled_by(deadline),
                   [&done](std::exception_ptr, bool settled) { done.set_value(settled); });
    if (!c.before && !c.expires) {
      ASSERT_TRUE(nolm::testing::eventually([&receiver = receiver] {
        std::lock_guard guard(receiver->lock);
        return static_cast<bool>(receiver->parked);
      }));
      if (c.sends) {
        send(sender, 7);
      } else {
        drop_sender(sender);
      }
    }
    const bool settled = done.get_future().get();
    EXPECT_EQ(settled, !c.expires);
    std::lock_guard guard(receiver->lock);
    EXPECT_EQ(receiver->expired, c.expires);
    EXPECT_EQ(receiver->value.has_value(), c.sends && !c.expires);
  }
}

// A slot let go by both holders comes back to the pool and is taken again
// as new; one still held is not.
TEST(PooledSlot, ASlotComesBackToItsPoolOnceEveryHolderLetGo) {
  Pool pool;
  Slot* first = nullptr;
  {
    auto [receiver, sender] = pool.take();
    first = &*receiver;
    send(sender, 1);
  }
  auto [receiver, sender] = pool.take();
  EXPECT_EQ(&*receiver, first);
  EXPECT_FALSE(receiver->value);
  EXPECT_FALSE(receiver->sent);
  Ref kept = receiver;  // a copy holds too
  receiver = Ref();
  sender = Ref();
  auto [other, other_sender] = pool.take();
  EXPECT_NE(&*other, first);
  kept = Ref();
  auto [again, again_sender] = pool.take();
  EXPECT_EQ(&*again, first);
}

}  // namespace
}  // namespace nolm::runtime
