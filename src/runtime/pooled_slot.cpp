/*
 * Parks one coroutine until its slot is sent to, abandoned or expired. The waiter, wake() and
 * deadline_passed() meet under `lock`, and a waker moves the handler out there, so only one of
 * them resumes it, after unlocking.
 */
#include "runtime/pooled_slot.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/detail/parked_handler_ops.h"

namespace nolm::runtime {

void PooledSlotCore::restart(uint32_t holders) noexcept {
  // No lock is needed: the pool has not handed the slot out yet.
  sent = sender_gone = receiver_gone = expired = false;
  parked.reset();
  holders_.store(holders, std::memory_order_relaxed);
}

void PooledSlotCore::wake(Resume how) {
  ParkedHandler taken;
  {
    std::lock_guard guard(lock);
    taken = std::move(parked);
  }
  taken.resume(how);
}

void PooledSlotCore::deadline_passed() {
  ParkedHandler woken;
  {
    std::lock_guard guard(lock);
    expired = true;
    woken = std::move(parked);
  }
  woken.resume(Resume::later);
}

asio::awaitable<bool> PooledSlotCore::settled_by(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  {
    std::lock_guard guard(lock);
    if (sent || sender_gone) co_return true;
  }
  auto executor = co_await asio::this_coro::executor;
  // Armed before the waiter parks; disarmed however the wait ends.
  struct Disarm {
    PooledSlotCore* slot;
    ~Disarm() {
      if (slot) slot->disarm();
    }
  } timed{nullptr};
  if (deadline) {
    timed.slot = this;
    arm(*deadline, executor);
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this](auto handler) {
        auto work = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        std::unique_lock guard(lock);
        // Looked at again, since a change after the first look found no handler to wake; parking
        // now would miss it.
        if (sent || sender_gone || expired) {
          guard.unlock();
          // Posted, as an initiation must not call its handler inline.
          asio::post(work, std::move(handler));
          return;
        }
        parked.hold(std::move(handler), std::move(work));
      },
      asio::use_awaitable);
  // Destroyed before `timed`, so disarm() runs without `lock`. A value that came after the
  // deadline but before this look still counts as settled.
  std::lock_guard guard(lock);
  co_return sent || sender_gone;
}

}  // namespace nolm::runtime
