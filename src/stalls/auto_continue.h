#pragma once
// Continuing a session by itself once its rate limit has reset, and titling
// a new session. Least form: each continue is noted for the tests to read,
// titling does nothing yet; the timer that sends the re-prompt and the
// titling model come with the stall tracker.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/harness_kind.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::stalls {

// Starts the task that continues the session at `continue_at` (RFC 3339);
// returns at once.
void spawn_auto_continue(std::string session_id, std::string continue_at, events::EventSink& sink);

// Titles the session in the background; the caller does not wait.
void generate_title(std::string session_id, records::HarnessKind harness, std::string text,
                    std::string project, events::EventSink& sink);

// Whether the lower-cased text contains one of the patterns (given in lower
// case); never for an empty list.
bool text_mentions_any(std::string_view text, std::span<const std::string_view> patterns);

struct ScheduledContinue {
  std::string session_id;
  std::string continue_at;
};
std::vector<ScheduledContinue> scheduled_continues_for_tests();
void forget_stalls_for_tests();

}  // namespace nolm::stalls
