#pragma once
// What an fx subagent did, read back from fx's saved conversation of it
// (`fx session <conversation>/<agent> --json`) and told as agent events in
// the live mapping's vocabulary. Nothing is logged or pushed: the events are
// the whole answer.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "records/agent_event.h"

namespace nolm::fx {

namespace asio = boost::asio;

// A subagent name fx's command line may carry inside its "<id>/<agent>"
// argument: no "/", "\", "..", control character or leading "-".
bool is_fx_subagent_name(std::string_view agent);

// The saved history as events numbered from 0; a shape it does not expect
// is passed over.
std::vector<records::AgentEvent> fx_history_events(const nlohmann::json& document,
                                                   const std::string& session_id);

asio::awaitable<Result<std::vector<records::AgentEvent>>> fx_subagent_events(std::string session_id,
                                                                             std::string agent);

}  // namespace nolm::fx
