#include "analytics/push_notifications.h"

#include <mutex>

namespace nolm::analytics {

namespace {
std::mutex& lock() {
  static std::mutex m;
  return m;
}
std::vector<PushedEvent>& pushed() {
  static std::vector<PushedEvent> list;  // guarded by lock()
  return list;
}
}  // namespace

void push_agent_event(std::string_view session_id, std::string_view payload_type,
                      std::optional<std::string_view>) noexcept {
  try {
    std::lock_guard guard(lock());
    pushed().push_back({std::string(session_id), std::string(payload_type)});
  } catch (...) {
  }
}

std::vector<PushedEvent> pushed_events_for_tests() {
  std::lock_guard guard(lock());
  return pushed();
}

}  // namespace nolm::analytics
