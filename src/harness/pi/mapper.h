#pragma once
// pi's events as agent events. One state per pi process, kept by its output
// reader and used one event at a time: a run (agent_start to its end) fills
// the usage and the last assistant stop, which the run's end reports.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness/pi/records.h"
#include "records/agent_event.h"

namespace nolm::pi {

struct PiMapState {
  std::string session_id;
  std::shared_ptr<std::atomic<uint64_t>> event_seq;
  std::shared_ptr<std::atomic<uint64_t>> context_window;  // 0 while unknown
  std::optional<records::Usage> usage;
  std::optional<std::string> current_message;
  std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> last_end;
  bool compacted = false;
  // pi 0.73 ends a run at agent_end and sends no agent_settled: whichever
  // comes first ends the run, the other gives nothing.
  bool run_open = false;
};

std::vector<records::AgentEvent> map_pi_event(const PiEvent& event, PiMapState& state);

// The turn end of the run in progress, from what the state holds; clears it.
records::AgentEvent pi_turn_completed(PiMapState& state);

// After an interrupt an errored run is reported as aborted.
void mark_aborted_turn(records::AgentEvent& event);

records::ToolType pi_tool_type(std::string_view tool_name);
// The text of a tool's result: its content's texts, a bare string, or JSON.
std::string pi_result_text(const nlohmann::json& result);

}  // namespace nolm::pi
