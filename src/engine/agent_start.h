#pragma once
// Starting the agent process of one session. The caller starts the first
// turn on the returned agent and puts it into the session's slot.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "engine/live_sessions.h"
#include "harness/harness.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::engine {

namespace asio = boost::asio;

using Model = harness::ModelOption;

struct AgentStart {
  HarnessKind harness;
  std::string session_id;
  std::string cwd;     // where the process starts
  std::string folder;  // the session's own folder (its worktree, else the project)
  events::EventSink* sink = nullptr;
  std::optional<Model> model;
  std::optional<std::string> new_worktree;
  std::optional<std::string> fork_from;
  bool fast = false;
  bool fresh = false;
  records::ApprovalPolicy permission_mode = records::ApprovalPolicy::Auto;
  std::optional<records::Effort> effort;
  // The session's counter (its slot's); none: one made from the log.
  SharedCounter counter;
};

asio::awaitable<Result<RunningAgent>> start_agent(AgentStart start);

// An agent program started with its three streams piped and killed on drop.
struct SpawnedAgent {
  runtime::ChildProcess child;
  runtime::PipeWriter input;
  runtime::PipeReader output;
  runtime::PipeReader errors;
};
// Starts `command` so; "couldn't start {name}: {cause}" when it cannot.
asio::awaitable<Result<SpawnedAgent>> spawn_agent_process(runtime::Command command,
                                                          std::string_view name);
// Ends an agent whose start failed after the spawn: what it started, a
// process that left its group included, then the agent itself.
asio::awaitable<void> end_failed_start(runtime::ChildProcess& child);
// The start's counter, else a new one that goes on after the session's log.
asio::awaitable<Result<SharedCounter>> start_counter(const AgentStart& start);
asio::awaitable<Result<SharedCounter>> start_counter(SharedCounter given, std::string session_id);

// Claude Code's command line after the program, by the start's settings.
std::vector<std::string> claude_arguments(const AgentStart& start, const std::string& instructions,
                                          bool bot_session);
// The text appended to Claude Code's own system prompt.
const std::string& claude_instructions();

}  // namespace nolm::engine
