#pragma once
// What a finished turn and a new session tell the outside: the outcome text
// of a turn, and the "session_started" usage event. Least form of the
// latter: nothing is sent yet; sending comes with analytics.

#include <optional>
#include <string>
#include <vector>

namespace nolm::analytics {

// The turn text trimmed when it has any; else "(the turn failed: {})" with
// the stop reason or "no reason given" for a failed turn; else "(the turn
// ended without a message)".
std::string turn_outcome_text(bool failed, const std::optional<std::string>& stop_reason,
                              const std::optional<std::string>& turn_text);

// Starts the report of a new session in the background; never fails.
void report_session_started(std::string session_id);

}  // namespace nolm::analytics
