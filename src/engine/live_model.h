#pragma once
// A new model and effort for a session whose agent is running, handed over
// without stopping a turn.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "harness/harness.h"
#include "records/effort.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::engine {

namespace asio = boost::asio;

// Claude Code and OpenCode switch in place; fx takes them as its next
// turn's deferred settings; the others, and a session without a running
// agent, read the stored values at their next start. An effort Claude Code
// cannot switch in place reaches it at its next turn.
asio::awaitable<Result<>> apply_live_model(std::string session_id, std::string model,
                                           std::optional<harness::ModelOption> record,
                                           std::optional<records::Effort> effort,
                                           events::EventSink& sink);

}  // namespace nolm::engine
