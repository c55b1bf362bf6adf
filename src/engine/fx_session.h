#pragma once
// A session's fx: its start (process, output reader, the conversation opened
// or resumed, the session's settings brought in) and its stop. Prompts,
// switches and compaction go through the fx harness's controls on the
// link's FxSession.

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

// What the engine's start of an agent hands to fx's: never a fork or a
// worktree to create, which fx cannot do.
struct FxLaunch {
  std::string session_id;
  std::string cwd;     // fx runs there; sent to it as "cwd"
  std::string folder;  // the session's own folder, which decides a bot's chat
  bool fresh = false;  // a new conversation, else the stored one resumed
  std::optional<harness::ModelOption> model;
  std::optional<records::Effort> effort;
  bool fast = false;
  records::ApprovalPolicy permission_mode = records::ApprovalPolicy::Auto;
  events::EventSink* sink = nullptr;  // "models_changed" and the agent's events
  // The session's counter (its slot's); none: one made from the log.
  SharedCounter counter;
};

asio::awaitable<Result<RunningAgent>> start_fx(FxLaunch start);
// "session/close" (answered or not within 2 seconds), then fx's input is
// closed once what is queued is written; the caller then waits for the exit.
asio::awaitable<void> close_fx_conversation(std::shared_ptr<fx::FxSession> session);

}  // namespace nolm::engine
