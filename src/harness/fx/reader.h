#pragma once
// The two tasks of a running fx: one reads its standard output line by line
// (replies to their waiting requests, the prompt's reply as the end of the
// turn, permission requests to cards, other requests refused, updates mapped
// into agent events in order), one drains its standard error into the log.
// What the session engine does with an event and with the end of the
// process comes in as hooks, since the engine sits above the harness.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "harness/claude_code/permissions.h"
#include "harness/codex/rpc.h"
#include "harness/fx/mapper.h"
#include "harness/fx/session.h"
#include "harness/handover.h"
#include "harness/stderr_tail.h"
#include "records/agent_event.h"
#include "runtime/child_process.h"

namespace nolm::fx {

namespace asio = boost::asio;

inline constexpr std::string_view kFxStopped = "fx stopped before the turn finished";
inline constexpr std::string_view kFxExitedMidTurn = "fx exited before finishing this turn.";
inline constexpr std::string_view kCannotAnswerYet = "This client cannot answer that request yet.";

// Given by the start when the conversation is open.
using FxSessionSlot = harness::Handover<FxSessionPtr>;

struct FxOutputHooks {
  // The session engine's recording of one event; awaited before the next.
  std::function<asio::awaitable<void>(records::AgentEvent event)> finish_turn;
  // Shown to the interfaces in the session's order, never logged.
  std::function<asio::awaitable<void>(records::AgentEvent event)> show;
  // The user's queued messages reported back as unsent.
  std::function<asio::awaitable<void>()> fail_queued;
  // Called once when the output has ended.
  std::function<asio::awaitable<void>(std::string reason)> agent_exit;
};

struct FxOutput {
  std::string session_id;
  codex::RpcClient rpc;
  EventCounter seq;
  std::shared_ptr<claude_code::PendingPermissions> pending_permissions;
  std::shared_ptr<FxSessionSlot> slot;
  FxOutputHooks hooks;
};

asio::awaitable<void> read_fx_output(FxOutput out, runtime::PipeReader stdout_pipe);
asio::awaitable<void> read_fx_stderr(runtime::PipeReader stderr_pipe,
                                     std::shared_ptr<harness::StderrTail> tail = nullptr);

// The prompt's reply, once the session is known, from the line as parsed;
// the prompt id cell is cleared when it matches.
std::optional<FxInput> check_prompt_reply(const nlohmann::json& parsed, FxSession& session);

// The permission card of a readable request and the entry kept until the
// user answers it.
struct FxPermissionCard {
  claude_code::PermissionOffer offer;
  records::PermissionRequested card;
};
FxPermissionCard fx_permission_card(const PermissionRequest& request, int64_t rpc_id,
                                    std::string request_id);

}  // namespace nolm::fx
