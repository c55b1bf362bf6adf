#include "analytics/push_notifications.h"

#include <deque>
#include <mutex>

namespace nolm::analytics {

namespace {
// Never destroyed: turns still ending on the runtime's threads push during exit.
std::mutex& lock() {
  static auto* m = new std::mutex();
  return *m;
}
// Only the newest pushes are kept: every recorded event pushes, and a
// long-running server must not grow with them.
constexpr size_t kKeptPushes = 4096;
std::deque<PushedEvent>& pushed() {
  static auto* list = new std::deque<PushedEvent>();  // guarded by lock()
  return *list;
}
}  // namespace

void push_agent_event(std::string_view session_id, std::string_view payload_type,
                      std::optional<std::string_view> final_text) noexcept {
  try {
    std::lock_guard guard(lock());
    auto& list = pushed();
    std::optional<std::string> text;
    if (final_text) text.emplace(*final_text);
    list.push_back({std::string(session_id), std::string(payload_type), std::move(text)});
    if (list.size() > kKeptPushes) list.pop_front();
  } catch (...) {
  }
}

std::vector<PushedEvent> pushed_events_for_tests() {
  std::lock_guard guard(lock());
  return {pushed().begin(), pushed().end()};
}

}  // namespace nolm::analytics
