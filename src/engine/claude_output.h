#pragma once
// Claude Code's standard output, one stream-json line at a time, mapped into
// agent events for handle_agent_event; when the output ends the agent's exit
// is handled. Least form: a line that is not JSON goes to the parse-failure
// log and reading goes on; assistant text and the turn's result are mapped;
// everything else of the protocol comes with the Claude Code harness.

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/agent_events.h"
#include "engine/agent_writer.h"
#include "runtime/child_process.h"

namespace nolm::engine {

namespace asio = boost::asio;

// The event of one line, numbered later; none for a line that maps to
// nothing. Fails with the JSON reader's message for a line that is not JSON.
Result<std::optional<records::AgentEventPayload>> map_claude_line(std::string_view line);

asio::awaitable<void> read_claude_output(AgentContext agent, runtime::PipeReader output,
                                         AgentWriter writer, events::EventSink* sink);

}  // namespace nolm::engine
