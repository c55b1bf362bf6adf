#pragma once
// Recording an event into a session: number it, mask the secret values
// handed to agents, append it to the session's log, then show it as
// "agent_event". All four happen under the session's event-order lock, so
// `seq` order, log order and the order the interfaces see are one order.
// An agent's own event is shown once its line is in the log; one the log
// could not take is shown all the same and the append's failure returned
// (its number stays used). An event added from outside the agent's output,
// and a session error, are shown first. Kinds that are only shown skip the
// log.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/fault.h"
#include "base/result.h"
#include "engine/event_counter.h"
#include "records/agent_event.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::engine {

namespace asio = boost::asio;

// delta, usage_update, permission_requested, questions_asked,
// permission_decided, repo_changed, model_request_started.
bool is_shown_only(const records::AgentEventPayload& payload);

// Numbers `event` from the counter and records it; the shown-only kinds are
// masked and shown without an append. Answers the event as shown.
// `for_log`, when given, changes the copy that goes to the log only.
using LogForm = void (*)(records::AgentEvent&);
asio::awaitable<FaultResult<records::AgentEvent>> record_numbered(SharedCounter counter,
                                                                  records::AgentEvent event,
                                                                  events::EventSink& sink,
                                                                  LogForm for_log = nullptr);
// The same, shown before it is appended: the event is shown even when the
// log cannot take it, and the answer is then the append's failure.
asio::awaitable<Result<records::AgentEvent>> show_then_record(SharedCounter counter,
                                                              records::AgentEvent event,
                                                              events::EventSink& sink);

// The text of blocks that streamed and were never sent whole, recorded as
// the agent's text or reasoning: a turn cut with its agent gone keeps what
// the user saw. Blocks of subagents are forgotten.
asio::awaitable<void> record_cut_streams(SharedCounter counter, std::string session_id,
                                         records::HarnessKind harness, events::EventSink& sink);

// An event Nolm adds to a session from outside the agent's output: numbered
// from the running agent's counter (and stamped with its harness), or from
// the log when the session has none. Holds the session's slot throughout.
asio::awaitable<Result<records::AgentEvent>> record_agent_event(std::string session_id,
                                                                records::HarnessKind harness,
                                                                records::AgentEventPayload payload,
                                                                events::EventSink& sink);
// record_agent_event, then the phone push and the mark for the turn's end.
asio::awaitable<Result<>> post_agent_event(std::string session_id, records::HarnessKind harness,
                                           records::AgentEventPayload payload,
                                           events::EventSink& sink);

// An "error" event from the process into a session; never fails its caller.
asio::awaitable<void> post_session_error(records::HarnessKind harness, std::string session_id,
                                         std::string message, SharedCounter counter,
                                         events::EventSink& sink);
// "This message could not be sent: {}".
asio::awaitable<void> report_unsent_message(records::HarnessKind harness, std::string session_id,
                                            std::string failure, SharedCounter counter,
                                            events::EventSink& sink);

}  // namespace nolm::engine
