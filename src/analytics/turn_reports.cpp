/*
 * Words the outcome of a finished turn and recognises a failed one again by its opening, which
 * both functions take from one constant.
 */
#include "analytics/turn_reports.h"

#include "base/unicode.h"

namespace nolm::analytics {

namespace {
// Left open before the colon, so it matches whatever stop reason follows.
constexpr std::string_view kTurnFailed = "(the turn failed";
}  // namespace

std::string turn_outcome_text(bool failed, const std::optional<std::string>& stop_reason,
                              const std::optional<std::string>& turn_text) {
  if (turn_text) {
    // White space alone counts as no text.
    std::string trimmed(trim_white_space(*turn_text));
    if (!trimmed.empty()) return trimmed;
  }
  if (failed) {
    return std::string(kTurnFailed) + ": " + stop_reason.value_or("no reason given") + ")";
  }
  return "(the turn ended without a message)";
}

bool says_turn_failed(std::string_view outcome) { return outcome.starts_with(kTurnFailed); }

}  // namespace nolm::analytics
