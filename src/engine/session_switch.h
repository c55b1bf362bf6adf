#pragma once
// Changing a running agent's model, effort, permission mode and fast mode
// in place, each in its harness's own way: a control request to Claude
// Code, the settings of Codex's next turn, and the harnesses' own switches.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "engine/live_sessions.h"
#include "harness/harness.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::engine {

namespace asio = boost::asio;

// Which settings a harness can change on a running agent; a harness this
// version does not know changes none.
struct InPlaceSwitches {
  bool effort = false;
  bool permission_mode = false;
  bool fast = false;
};
InPlaceSwitches in_place_switches(const HarnessKind& harness);

// The caller holds the session's slot lock throughout. Model, effort,
// permission mode and fast mode are switched in that order; effort and fast
// failures are shown in the session and recorded, not returned. On success
// nothing is recorded here: the callers record the settings.
asio::awaitable<Result<>> apply_session_switch(RunningAgent& agent, std::string session_id,
                                               std::string model,
                                               std::optional<harness::ModelOption> model_record,
                                               events::EventSink& sink,
                                               std::optional<records::Effort> effort,
                                               records::ApprovalPolicy permission_mode, bool fast);

}  // namespace nolm::engine
