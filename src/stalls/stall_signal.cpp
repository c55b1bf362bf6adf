#include "stalls/stall_signal.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "runtime/runtime.h"

namespace nolm::stalls {
namespace {

// One pending wake-up at most: a raise that finds it set adds nothing. The
// watcher looks at it a few times a second; its passes are seconds apart.
std::atomic<bool> wake_pending{false};
constexpr auto kLookEvery = std::chrono::milliseconds(10);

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

void signal_feed_change(std::string_view event, const nlohmann::json& payload) noexcept {
  if (wakes_stall_watcher(event, payload)) wake_pending.store(true);
}

void wake_stall_scan() noexcept { wake_pending.store(true); }

asio::awaitable<bool> stall_wake(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (wake_pending.exchange(false)) co_return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    co_await runtime::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kLookEvery, deadline - now));
  }
}

}  // namespace nolm::stalls
