#pragma once
// A session's grok: its start (process, output reader, handshake and the
// opening of its conversation), and what the engine sends it once it runs:
// prompts and interjections, the cancel of a turn, and model, effort and
// fast switches, all through its JSON-RPC client.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "engine/live_sessions.h"
#include "engine/turn_start.h"
#include "harness/grok/session.h"
#include "harness/harness.h"

namespace nolm::engine {

struct AgentStart;  // agent_start.h

asio::awaitable<Result<RunningAgent>> start_grok(const AgentStart& start);

// "session/prompt", or the awaited "_x.ai/interject" when steering, whose
// failure sets `request_failed`.
asio::awaitable<FaultResult<>> deliver_grok(const GrokLink& link, const std::string& text,
                                            const std::vector<AttachedImage>& images, bool steer,
                                            bool& request_failed);
// "session/cancel" of the conversation.
Result<> interrupt_grok(const GrokLink& link);
// The session's model switched to `model` (its fast variant when asked).
asio::awaitable<Result<>> switch_grok_model(const GrokLink& link, const harness::ModelOption& model,
                                            bool fast);
// The running model, looked up in grok's list, switched to its fast
// variant or back.
asio::awaitable<Result<>> switch_grok_fast(const GrokLink& link, const std::string& model_id,
                                           bool fast);
asio::awaitable<Result<>> switch_grok_effort(const GrokLink& link, const std::string& model_id,
                                             records::Effort effort);

}  // namespace nolm::engine
