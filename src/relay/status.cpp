/*
 * Lets coroutines wait for an attached relay, a wake reason or a stop. The wake slot and the stop
 * switch test their state and park the waiter under one lock, then wait outside it, so a signal
 * between the test and the wait is not lost.
 */
#include "relay/status.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace nolm::relay {

void set_certificate_problem(StatusWatch& status, std::string_view reason) {
  status.modify([&](RelayStatus& s) { s.message = "no certificate: " + std::string(reason); });
}

asio::awaitable<Result<std::string>> wait_attached(StatusWatch& status) {
  while (true) {
    auto [current, version] = status.get();
    if (current.state == RelayState::Attached && current.address) co_return *current.address;
    if (current.state == RelayState::Stopped) {
      co_return std::unexpected("the relay refused this server: " + current.message.value_or(""));
    }
    // Waits relative to the version that was just examined.
    if (!co_await status.changed(version)) {
      co_return std::unexpected(std::string("the relay connection stopped"));
    }
  }
}

std::string_view wake_text(WakeReason reason) {
  return reason == WakeReason::Woke ? "woke from sleep" : "the network changed";
}

void WakeSlot::put(WakeReason reason) {
  std::lock_guard lock(lock_);
  // One place only: a later reason replaces one not yet taken.
  pending_ = reason;
  waiters_.wake_all();
}

asio::awaitable<WakeReason> next_wake(WakeSlot& wake) {
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    std::shared_ptr<runtime::Waiters::Slot> slot;
    {
      std::lock_guard lock(wake.lock_);
      // Taking the reason empties the slot, so other woken waiters park again.
      if (wake.pending_) co_return *std::exchange(wake.pending_, std::nullopt);
      slot = wake.waiters_.park(executor);
    }
    if (!co_await runtime::Waiters::wait(std::move(slot)))
      throw boost::system::system_error(asio::error::operation_aborted);
  }
}

void StopSwitch::stop() {
  std::function<void()> hook;
  {
    std::lock_guard lock(lock_);
    if (stopped_) return;
    stopped_ = true;
    hook = std::move(hook_);
    waiters_.wake_all();
  }
  // Called after the lock is released, so the hook can call back into this switch.
  if (hook) hook();
}

bool StopSwitch::stopped() const {
  std::lock_guard lock(lock_);
  return stopped_;
}

// A hook registered after the stop runs at once in the caller; before it, a second hook replaces
// the first.
void StopSwitch::on_stop(std::function<void()> hook) {
  {
    std::lock_guard lock(lock_);
    if (!stopped_) {
      hook_ = std::move(hook);
      return;
    }
  }
  if (hook) hook();
}

asio::awaitable<void> StopSwitch::wait() {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<runtime::Waiters::Slot> slot;
  {
    std::lock_guard lock(lock_);
    if (stopped_) co_return;
    slot = waiters_.park(executor);
  }
  co_await runtime::Waiters::wait(std::move(slot));
}

}  // namespace nolm::relay
