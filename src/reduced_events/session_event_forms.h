#pragma once
// Reduced copies of a session's events for clients that only follow the
// conversation: the light form (long tool inputs and results cut), the light
// form within a size budget (only the newest whole turns), and the bot form
// (what a bot's chat shows). Pure functions over the caller's events.

#include <cstdint>
#include <optional>
#include <vector>

#include "records/agent_event.h"

namespace nolm::files {

using records::AgentEvent;

struct ThinnedEvents {
  std::vector<AgentEvent> events;
  bool changed = false;  // any payload was cut
};

struct FitResult {
  std::vector<AgentEvent> events;
  std::optional<uint32_t> kept_turns;  // only when older turns were dropped
  bool changed = false;                // anything was cut or dropped
};

// Longest text the light form keeps, in bytes.
inline constexpr size_t kLightTextLimit = 256;
// The budget of the compacted form: raw-deflated JSON of the kept events.
inline constexpr size_t kFitBudget = 11264;

// Cuts every string inside the value to its first kLightTextLimit bytes (on
// a character boundary, nothing appended), leaving a string under "url",
// "path", "file_path" or "notebook_path" whole; true when it cut.
bool shorten_long_values(nlohmann::json& value);
// Cuts one event's tool-call input or result in place; true when it cut.
bool thin_payload(records::AgentEventPayload& payload);
ThinnedEvents thin_events(std::vector<AgentEvent> events);
// The light form, then only the newest whole turns that fit the budget (the
// newest turn always, even when it alone is larger).
FitResult fit_events(std::vector<AgentEvent> events);
// The bot form: no subagent events, reasoning or file edits; finished tool
// calls only when they returned pictures or reach other sessions through the
// command-line client.
std::vector<AgentEvent> bot_view_events(std::vector<AgentEvent> events);

}  // namespace nolm::files
