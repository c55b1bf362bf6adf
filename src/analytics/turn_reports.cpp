#include "analytics/turn_reports.h"

#include "base/unicode.h"

namespace nolm::analytics {

std::string turn_outcome_text(bool failed, const std::optional<std::string>& stop_reason,
                              const std::optional<std::string>& turn_text) {
  if (turn_text) {
    std::string trimmed(trim_white_space(*turn_text));
    if (!trimmed.empty()) return trimmed;
  }
  if (failed) return "(the turn failed: " + stop_reason.value_or("no reason given") + ")";
  return "(the turn ended without a message)";
}

}  // namespace nolm::analytics
