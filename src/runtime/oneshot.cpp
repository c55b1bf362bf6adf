/*
 * The receiver parks under the same lock that guards the sender's flags, so a send is either seen
 * before parking or finds the waiter to wake.
 */
#include "runtime/oneshot.h"

#include "runtime/detail/waiter.h"

namespace nolm::runtime::detail {

OneshotCore::OneshotCore() = default;
OneshotCore::~OneshotCore() = default;

asio::awaitable<void> OneshotCore::settled() {
  co_await suspend([this](Waiter waiter) {
    std::unique_lock guard(lock);
    if (!sent && !sender_gone) {
      waiter_ = std::make_unique<Waiter>(std::move(waiter));
      return;
    }
    // recv() takes this lock again once it goes on.
    guard.unlock();
    std::move(waiter).wake();
  });
}

void OneshotCore::wake_receiver() {
  std::unique_ptr<Waiter> waiter;
  {
    std::lock_guard guard(lock);
    waiter.swap(waiter_);
  }
  if (waiter) std::move(*waiter).wake();
}

}  // namespace nolm::runtime::detail
