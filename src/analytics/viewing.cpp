#include "analytics/viewing.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

namespace nolm::analytics {
namespace {

struct Viewer {
  std::vector<std::string> sessions;
  std::chrono::steady_clock::time_point reported{};
  std::optional<bool> present;
};

struct Registry {
  std::mutex mutex;
  std::map<std::uint64_t, Viewer> viewers;
  ViewClock clock;
};

Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

std::chrono::steady_clock::time_point now_locked(const Registry& r) {
  return r.clock ? r.clock() : std::chrono::steady_clock::now();
}

}  // namespace

void set_view_clock_for_tests(ViewClock clock) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.clock = std::move(clock);
}

void set_viewing(std::uint64_t connection, std::vector<std::string> sessions) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto& viewer = r.viewers[connection];
  viewer.sessions = std::move(sessions);
  viewer.reported = now_locked(r);
}

void set_present(std::uint64_t connection, bool present) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.viewers[connection].present = present;
}

void forget_viewer(std::uint64_t connection) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.viewers.erase(connection);
}

bool is_viewed_elsewhere(const std::string& session_id, std::uint64_t connection) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto now = now_locked(r);
  for (const auto& [id, viewer] : r.viewers) {
    if (id == connection) continue;
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - viewer.reported);
    if (age.count() > 59) continue;
    if (std::ranges::find(viewer.sessions, session_id) != viewer.sessions.end()) return true;
  }
  return false;
}

std::optional<bool> is_present(std::uint64_t connection) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.viewers.find(connection);
  if (it == r.viewers.end()) return std::nullopt;
  return it->second.present;
}

}  // namespace nolm::analytics
