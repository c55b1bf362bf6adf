#include "analytics/push_notifications.h"

#include <mutex>

namespace nolm::analytics {

namespace {
// Never destroyed: turns still ending on the runtime's threads push during exit.
std::mutex& lock() {
  static auto* m = new std::mutex();
  return *m;
}
std::vector<PushedEvent>& pushed() {
  static auto* list = new std::vector<PushedEvent>();  // guarded by lock()
  return *list;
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
