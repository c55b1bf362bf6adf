#pragma once
// What a finished turn tells the outside: the outcome text of a turn.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolm::analytics {

// The turn text trimmed when it has any; else "(the turn failed: {})" with
// the stop reason or "no reason given" for a failed turn; else "(the turn
// ended without a message)".
std::string turn_outcome_text(bool failed, const std::optional<std::string>& stop_reason,
                              const std::optional<std::string>& turn_text);

// Whether an outcome text (or a text that opens with one) is the failed
// turn's of turn_outcome_text.
bool says_turn_failed(std::string_view outcome);

}  // namespace nolm::analytics
