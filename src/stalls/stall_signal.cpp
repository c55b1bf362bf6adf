#include "stalls/stall_signal.h"

#include <memory>
#include <mutex>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtime/notify.h"

namespace nolm::stalls {
namespace {

// One pending wake-up at most: a raise that finds it set adds nothing. The
// waiting watcher sleeps on a timer that a raise cancels, so an idle server
// is not woken between passes.
struct WakeSlot {
  std::mutex lock;
  bool pending = false;                        // guarded by lock
  std::shared_ptr<asio::steady_timer> waiter;  // guarded by lock
};

WakeSlot& slot() {
  static auto* s = new WakeSlot();
  return *s;
}

// Cancels the waiter's wait once it has begun. A raise that lands between
// the waiter's check and the start of its wait finds nothing to cancel yet,
// so it tries again until a wait is cancelled or the wait has ended and
// taken the raise. The posted copy keeps the timer alive meanwhile.
void cancel_when_waiting(std::shared_ptr<asio::steady_timer> waiter) {
  asio::post(waiter->get_executor(), [waiter] {
    if (waiter->cancel() > 0) return;
    auto& s = slot();
    {
      std::lock_guard lock(s.lock);
      if (s.waiter != waiter || !s.pending) return;
    }
    cancel_when_waiting(waiter);
  });
}

void raise_wake() noexcept {
  auto& s = slot();
  std::shared_ptr<asio::steady_timer> waiter;
  {
    std::lock_guard lock(s.lock);
    s.pending = true;
    waiter = s.waiter;
  }
  if (waiter) cancel_when_waiting(std::move(waiter));
}

// When the wait's end and a wake-up are both ready, either may win.
bool wake_wins() {
  static thread_local std::minstd_rand coin{std::random_device{}()};
  return (coin() & 1) != 0;
}

}  // namespace

bool wakes_stall_watcher(std::string_view event, const nlohmann::json& payload) {
  if (event == "session_changed" || event == "session_created" || event == "session_serving" ||
      event == "session_status") {
    return true;
  }
  if (event != "agent_event" || !payload.is_object()) return false;
  auto inner = payload.find("payload");
  if (inner == payload.end() || !inner->is_object()) return false;
  auto type = inner->find("type");
  if (type == inner->end() || !type->is_string()) return false;
  const auto& name = type->get_ref<const std::string&>();
  return name == "questions_asked" || name == "permission_requested" ||
         name == "permission_decided" || name == "background_tasks_changed";
}

runtime::Notify& feed_changed() {
  static auto* notify = new runtime::Notify();
  return *notify;
}

void signal_feed_change(std::string_view event, const nlohmann::json& payload) noexcept {
  if (wakes_stall_watcher(event, payload)) feed_changed().notify_all();
}

void stall_wake() noexcept { raise_wake(); }

asio::awaitable<bool> wait_stall_wake(std::chrono::milliseconds limit) {
  auto& s = slot();
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  if (limit == std::chrono::milliseconds::max())
    timer->expires_at(asio::steady_timer::time_point::max());
  else
    timer->expires_after(limit);
  {
    std::lock_guard lock(s.lock);
    if (s.pending) {
      // With no time to wait, the wait's end is ready as well.
      if (limit.count() > 0 || wake_wins()) {
        s.pending = false;
        co_return true;
      }
      co_return false;
    }
    s.waiter = timer;
  }
  auto [ended] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(s.lock);
  if (s.waiter == timer) s.waiter.reset();
  if (!s.pending) co_return false;
  // The time ran out and a wake-up came: the time may win too, and then
  // the wake-up stays for the next wait.
  if (!ended && !wake_wins()) co_return false;
  s.pending = false;
  co_return true;
}

}  // namespace nolm::stalls
