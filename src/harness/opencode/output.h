#pragma once
// The output reader of one OpenCode process: answers go to their waiting
// requests (the running prompt's answer ends the turn), permission and
// question requests become cards, other requests are refused, session
// updates are mapped into agent events handed to the engine in order. A
// turn also ends after ten quiet seconds once the prompt was answered, and
// when the process stops. What the engine does with an event, a card and
// the end of the process comes in as hooks, since the engine sits above.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "harness/claude_code/permissions.h"
#include "harness/codex/rpc.h"
#include "harness/opencode/mapper.h"
#include "harness/opencode/session.h"
#include "harness/stderr_tail.h"
#include "records/agent_event.h"
#include "runtime/child_process.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::opencode {

struct OpenCodeOutputHooks {
  // The session engine's handling of one event; awaited before the next.
  std::function<asio::awaitable<void>(records::AgentEvent event)> finish_turn;
  // A card: numbered in the session's order and shown, not logged.
  std::function<asio::awaitable<void>(records::AgentEventPayload payload)> show_card;
  // Called once when the output has ended.
  std::function<asio::awaitable<void>(std::string reason)> agent_exit;
};

struct OpenCodeOutput {
  std::string session_id;
  std::string cwd;
  codex::RpcClient client;
  std::shared_ptr<SessionHandoff> session;
  std::shared_ptr<claude_code::PendingPermissions> pending;
  std::shared_ptr<std::atomic<uint64_t>> seq;
  events::EventSink* sink = nullptr;
  OpenCodeOutputHooks hooks;
  std::chrono::milliseconds quiet_limit = std::chrono::seconds(10);
};

inline constexpr std::string_view kOpenCodeStopped = "OpenCode stopped before the turn finished";
inline constexpr std::string_view kExitedMidTurn = "OpenCode exited before finishing this turn.";
inline constexpr std::string_view kCannotAnswerYet = "This client cannot answer that request yet.";
inline constexpr std::string_view kNoFileWrites = "Nolm does not write files for the agent.";

// The params of a "session/update" line, read strictly from its text.
Result<UpdateNotification> read_update_line(std::string_view line);

// The input that ends the running prompt, when the line answers it.
std::optional<OpenCodeMapperInput> match_prompt_reply(const OpenCodeSession& session,
                                                      std::string_view line);

// The card of a permission request (its pending entry and event payload),
// or the params' read error.
struct Card {
  claude_code::PendingPermission pending;
  records::AgentEventPayload payload;
};
Result<Card> opencode_permission_card(const OpenCodeMapper& mapper, int64_t rpc_id,
                                      const nlohmann::json& params, std::string request_id);
// "a form the question card cannot draw" when it cannot.
Result<Card> opencode_question_card(int64_t rpc_id, const nlohmann::json& params,
                                    std::string request_id);

// Runs until the output ends: then the waiting requests fail, a prompt still
// in flight ends its turn, and agent_exit is awaited.
asio::awaitable<void> read_opencode_output(OpenCodeOutput output, runtime::PipeReader stdout_pipe);
asio::awaitable<void> read_opencode_stderr(runtime::PipeReader stderr_pipe,
                                           std::shared_ptr<harness::StderrTail> tail = nullptr);

}  // namespace nolm::opencode
