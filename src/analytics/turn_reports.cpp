#include "analytics/turn_reports.h"

#include <mutex>

#include "base/unicode.h"

namespace nolm::analytics {

namespace {

struct Started {
  std::mutex lock;
  std::vector<std::string> ids;  // guarded by lock
};
Started& started() {
  static auto* s = new Started;
  return *s;
}

}  // namespace

std::string turn_outcome_text(bool failed, const std::optional<std::string>& stop_reason,
                              const std::optional<std::string>& turn_text) {
  if (turn_text) {
    std::string trimmed(trim_white_space(*turn_text));
    if (!trimmed.empty()) return trimmed;
  }
  if (failed) return "(the turn failed: " + stop_reason.value_or("no reason given") + ")";
  return "(the turn ended without a message)";
}

void report_session_started(std::string session_id) {
  std::lock_guard guard(started().lock);
  started().ids.push_back(std::move(session_id));
}

std::vector<std::string> started_sessions_for_tests() {
  std::lock_guard guard(started().lock);
  return started().ids;
}

}  // namespace nolm::analytics
