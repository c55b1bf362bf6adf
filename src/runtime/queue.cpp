#include "runtime/queue.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nolm::runtime {

// A channel of one permit: filled without a receiver, its receive is
// cancellable, and it is safe to fill from any thread.
struct Waiters::Slot {
  explicit Slot(const asio::any_io_executor& executor) : signal(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
};

std::shared_ptr<Waiters::Slot> Waiters::park(const asio::any_io_executor& executor) {
  // A wait given up (one arm of a race that another arm won) drops its share of the slot;
  // without this, a queue that waits beside a busy one keeps a slot per round until it is
  // next woken.
  std::erase_if(slots_, [](const std::shared_ptr<Slot>& s) { return s.use_count() == 1; });
  auto slot = std::make_shared<Slot>(executor);
  slots_.push_back(slot);
  return slot;
}

void Waiters::wake_all() {
  for (auto& slot : slots_) slot->signal.try_send(boost::system::error_code{});
  slots_.clear();
}

void Waiters::wake_one() {
  // A slot nobody waits on any more would swallow the wake.
  while (!slots_.empty()) {
    auto slot = std::move(slots_.front());
    slots_.pop_front();
    if (slot.use_count() > 1) {
      slot->signal.try_send(boost::system::error_code{});
      return;
    }
  }
}

void Waiters::forget(const std::shared_ptr<Slot>& slot) { std::erase(slots_, slot); }

asio::awaitable<bool> Waiters::wait(std::shared_ptr<Slot> slot) {
  auto [ec] = co_await slot->signal.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace nolm::runtime
