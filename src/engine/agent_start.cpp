/*
 * Turns a start request into a running agent with its pipes connected. start_agent moves the work
 * onto one runtime loop, where start_here starts the watchers, applies the refusal checks and
 * picks the harness's start function. For Claude Code that function builds arguments and
 * environment, has spawn_agent_process start the child, fills in the agent and leaves two detached
 * tasks reading its output and errors. Failures come back as error text, and a refused request
 * never gets as far as a process.
 */
#include "engine/agent_start.h"

#include "engine/agent_processes.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "bots/agent_instructions.h"
#include "bots/bot_list.h"
#include "bots/session_notes.h"
#include "engine/agent_processes.h"
#include "engine/claude_session.h"
#include "engine/codex_session.h"
#include "engine/effort_name.h"
#include "engine/fx_session.h"
#include "engine/grok_session.h"
#include "engine/opencode_session.h"
#include "engine/pi_session.h"
#include "engine/watchers.h"
#include "events/event_sink.h"
#include "git/worktrees.h"
#include "harness/binpath.h"
#include "harness/harness.h"
#include "harness/tool_command.h"
#include "json/codec.h"
#include "runtime/on_strand.h"
#include "runtime/runtime.h"
#include "shared/endpoint.h"
#include "shared/processes.h"
#include "store/session_log.h"

namespace nolm::engine {

namespace {

using Kind = HarnessKind::Kind;

// Used for both the environment variable and the allowed tools of a bot session, so the two lists
// cannot drift apart. The "mcp__nolm__" part has to match the server name in the --mcp-config
// argument.
constexpr const char* kBotTools = "mcp__nolm__no_reply_needed,mcp__nolm__react";

// The checks each harness makes before anything starts.
std::optional<std::string> refusal(const AgentStart& start) {
  // Returns the reason not to start, or nothing when the request is acceptable.
  const bool worktree = start.new_worktree.has_value();
  const bool fork = start.fork_from.has_value();
  switch (start.harness.kind()) {
    // Worktree and fork both pass, as claude_arguments has options for them. The model is required
    // because it would otherwise go out as an empty --model value.
    case Kind::ClaudeCode:
      if (!start.model) return "a Claude Code session needs a model";
      return std::nullopt;
    case Kind::Codex:
      if (worktree) return "Codex cannot create a worktree — it has to be made first";
      if (!start.model) return "a Codex session needs a model";
      return std::nullopt;
    case Kind::Pi:
      if (worktree) return "pi cannot create a worktree — it has to be made first";
      if (fork) return "a pi fork is the copied session file — there is nothing to resume from";
      return std::nullopt;
    case Kind::Fx:
      if (worktree) return "fx cannot create a worktree — it has to be made first";
      if (fork)
        return "an fx fork is the copy made when it was forked — there is nothing to fork on spawn";
      return std::nullopt;
    // Neither Grok nor OpenCode is checked for a fork, so a fork source goes through to their
    // start functions.
    case Kind::Grok:
      if (worktree) return "grok cannot create a worktree — it has to be made first";
      return std::nullopt;
    case Kind::OpenCode:
      if (worktree) return "OpenCode cannot create a worktree — it has to be made first";
      return std::nullopt;
    case Kind::Unknown:
      break;
  }
  return "this session runs on " + std::string(start.harness.id()) +
         ", which this version of Nolm can't drive — update Nolm";
}

// Takes the pipe and the tail by value because it runs detached and goes on after start_claude has
// returned.
asio::awaitable<void> log_claude_stderr(runtime::PipeReader pipe,
                                        std::shared_ptr<harness::StderrTail> tail) {
  HarnessKind harness = Kind::ClaudeCode;
  auto logged = co_await harness::log_agent_stderr(harness, std::move(pipe), std::move(tail));
  if (!logged) log_line(log_safe(harness::stderr_read_failure(harness, logged.error())));
}

asio::awaitable<Result<RunningAgent>> start_claude(const AgentStart& start) {
  std::string instructions = co_await bots::write_agent_instructions(
      start.harness, claude_instructions(), start.session_id, start.folder);
  // Looked up by the session's folder, not by cwd: for a fork into a new worktree cwd is the
  // project.
  auto bot = co_await bots::bot_for_path(start.folder);
  const bool bot_session = bot.has_value();
  auto program = co_await harness::find_claude();
  runtime::Command command = harness::tool_command(program);
  for (auto& arg : claude_arguments(start, instructions, bot_session)) {
    command.argv.push_back(std::move(arg));
  }
  // The child gets a copy of the server's environment, so the changes below do not touch the
  // server's own.
  command.env = runtime::Environment::current();
  if (auto endpoint = shared::endpoint_path()) command.env.set("NOLM_ENDPOINT", endpoint->string());
  if (bot_session) {
    command.env.set("CLAUDE_CODE_TERMINAL_MCP_TOOLS", kBotTools);
    command.env.set("CLAUDE_CODE_SILENT_TURN_REMINDER", "0");
  }
  command.cwd = start.cwd;
  // spawn_agent_process reads this back for the run mark and the process record; without it both
  // would carry an empty session id.
  command.env.set("NOLM_SESSION_ID", start.session_id);
  command.env.set("PATH", harness::set_child_path(program));
  // Claude Code makes the worktree itself, in the project it starts in.
  if (start.new_worktree) co_await git::exclude_worktrees_folder(start.cwd);
  auto executor = co_await asio::this_coro::executor;
  auto spawned_or = co_await spawn_agent_process(std::move(command), "claude");
  auto spawned = CO_TRY(std::move(spawned_or));
  auto child = std::optional<runtime::ChildProcess>(std::move(spawned.child));
  AgentWriter writer = make_agent_writer(std::move(spawned.input));
  auto output = std::optional<runtime::PipeReader>(std::move(spawned.output));
  auto errors = std::optional<runtime::PipeReader>(std::move(spawned.errors));
  ClaudeLink link{writer};
  RunningAgent agent = new_running_agent(start.harness, start.session_id, link, 0);
  auto next_seq = co_await start_counter(start);
  // On an error the child is still held by this frame and is dropped with kill_on_drop set.
  agent.next_seq = CO_TRY(std::move(next_seq));
  // The pid has to be read before the child is moved into the agent below.
  agent.kill = std::make_shared<AgentKill>(child->pid());
  agent.reader_done = std::make_shared<std::atomic<bool>>(false);
  agent.child = std::move(*child);
  agent.model = start.model ? start.model->id : std::string();
  agent.fast = start.fast;
  agent.permission_mode = start.permission_mode;
  agent.effort = start.effort;
  // Built from the agent, so it comes after the fields above have been set.
  AgentContext context = agent_context(agent, start.folder);
  // The reader started below keeps using this sink after the function returns, so a sink given by
  // the caller has to outlive it.
  events::EventSink& sink = start.sink ? *start.sink : events::EventSink::global();
  // Detached, so nobody awaits the reader; the shared reader_done flag links it to the agent.
  asio::co_spawn(executor,
                 read_claude_session_output(std::move(context), std::move(*output), writer, sink,
                                            agent.pending, agent.reader_done),  // trivial-capture
                 asio::detached);
  asio::co_spawn(executor, log_claude_stderr(std::move(*errors), agent.turn->stderr_tail),
                 asio::detached);
  co_return agent;
}

}  // namespace

// Builds the list from its parameters alone, without starting or reading anything, so the same
// request gives the same arguments.
std::vector<std::string> claude_arguments(const AgentStart& start, const std::string& instructions,
                                          bool bot_session) {
  std::vector<std::string> args = {"-p",
                                   "--input-format",
                                   "stream-json",
                                   "--output-format",
                                   "stream-json",
                                   "--verbose",
                                   "--include-partial-messages",
                                   "--model",
                                   start.model ? start.model->arg : std::string()};
  // Without an effort the option is left out altogether, and the choice stays with Claude Code.
  if (start.effort) {
    args.push_back("--effort");
    args.push_back(effort_name(*start.effort));
  }
  args.push_back("--permission-mode");
  args.emplace_back(json::Codec<records::ApprovalPolicy>::to_name(start.permission_mode));
  if (start.fast) {
    args.push_back("--settings");
    args.push_back(R"({"fastMode":true})");
  }
  args.push_back("--append-system-prompt");
  args.push_back(instructions);
  // Permission questions arrive over the same pipes as the conversation, so whatever reads the
  // output also has to answer them.
  args.push_back("--permission-prompt-tool");
  args.push_back("stdio");
  args.push_back("--allowedTools");
  // Lets the agent run nolm commands without asking. For a bot session the value is
  // "Bash(nolm:*),mcp__nolm__no_reply_needed,mcp__nolm__react".
  args.push_back(bot_session ? std::string("Bash(nolm:*),") + kBotTools : "Bash(nolm:*)");
  if (bot_session) {
    args.push_back("--mcp-config");
    args.push_back(R"({"mcpServers":{"nolm":{"name":"nolm","type":"sdk"}}})");
    args.push_back("--disallowedTools");
    args.push_back(
        "CronCreate,CronDelete,CronList,ScheduleWakeup,RemoteTrigger,Skill(schedule),Skill(loop)");
  }
  // Ids are joined to their options, so none can be read as an option itself.
  if (start.fork_from) {
    // The order of the cases matters, since a fork source wins over fresh. Forking session a into
    // b gives "--resume=a --fork-session --session-id=b"; a fresh b gives only "--session-id=b",
    // and an existing b only "--resume=b".
    args.insert(args.end(), {"--resume=" + *start.fork_from, "--fork-session",
                             "--session-id=" + start.session_id});
  } else if (start.fresh) {
    args.push_back("--session-id=" + start.session_id);
  } else {
    args.push_back("--resume=" + start.session_id);
  }
  if (start.new_worktree) args.insert(args.end(), {"-w", *start.new_worktree});
  return args;
}

asio::awaitable<Result<SpawnedAgent>> spawn_agent_process(runtime::Command command,
                                                          std::string_view name) {
  // All three streams must be pipes, because the ends are taken after the spawn and a missing one
  // fails the start.
  command.std_in = runtime::Stdio::piped();
  command.std_out = runtime::Stdio::piped();
  command.std_err = runtime::Stdio::piped();
  command.kill_on_drop = true;
  // A server that dies without its shutdown takes the agent with it, and
  // the keeper what the agent's commands detached; the mark that all the
  // agent starts inherits, its group and the record let the server's next
  // start end what is left.
  command.die_with_parent = true;
  if (const auto& keeper = agent_keeper_program())
    command.keeper = runtime::Command::Keeper{*keeper, kRunMarkVariable};
  // Makes the agent's pid its group id as well, which end_left_processes_blocking relies on when
  // it compares process groups with recorded pids.
  command.group = runtime::ProcessGroup::new_group;
  const std::string session_id = command.env.get("NOLM_SESSION_ID").value_or("");
  // If no mark can be made, the variable is removed: this server may have inherited one from an
  // agent that started it, and passing that on would tie the new agent to the wrong run.
  if (auto mark = co_await run_mark_for(session_id))
    command.env.set(kRunMarkVariable, *mark);
  else
    command.env.remove(kRunMarkVariable);
  auto executor = co_await asio::this_coro::executor;
  auto child = runtime::ChildProcess::spawn(executor, command);
  if (!child)
    co_return std::unexpected(with_cause("couldn't start " + std::string(name), child.error()));
  // Recorded straight after the spawn and before the pipe checks, so a server that dies from here
  // on leaves a trace of the agent. A failure to record is logged and does not stop the start.
  co_await note_agent_started(session_id, static_cast<std::uint32_t>(child->pid()));
  auto input = child->take_stdin();
  if (!input) co_return std::unexpected(std::string("failed to take stdin"));
  auto output = child->take_stdout();
  if (!output) co_return std::unexpected(std::string("failed to take stdout"));
  auto errors = child->take_stderr();
  if (!errors) co_return std::unexpected(std::string("failed to take stderr"));
  co_return SpawnedAgent{std::move(*child), std::move(*input), std::move(*output),
                         std::move(*errors)};
}

asio::awaitable<void> end_failed_start(runtime::ChildProcess& child) {
  // The descendants go first, while the agent still links them: once it is dead they get another
  // parent and a walk from its pid would miss them. Waiting at the end collects the agent so it
  // does not stay a zombie.
  co_await scan_local_servers(static_cast<uint32_t>(child.pid()));
  (void)child.kill();
  (void)co_await child.wait();
}

asio::awaitable<Result<SharedCounter>> start_counter(const AgentStart& start) {
  co_return co_await start_counter(start.counter, start.session_id);
}

asio::awaitable<Result<SharedCounter>> start_counter(SharedCounter given, std::string session_id) {
  // A given counter is shared as it is, so all its holders draw from one sequence. Only without
  // one is the log asked: if the next number there is 42, the new counter starts at 42.
  if (given) co_return given;
  auto first_seq_or = co_await store::next_event_seq(session_id);
  auto first_seq = CO_TRY(std::move(first_seq_or));
  co_return std::make_shared<EventCounter>(first_seq);
}

namespace {

// Owns the request for the whole start: the functions awaited below that take it by reference read
// it from this frame.
asio::awaitable<Result<RunningAgent>> start_here(AgentStart start) {
  spawn_idle_watcher();
  if (start.sink) spawn_serving_watcher(*start.sink);
  // Checked before any harness code runs, so a refusal leaves no process or pipe behind.
  if (auto refused = refusal(start)) co_return std::unexpected(*refused);
  if (start.harness.kind() == Kind::ClaudeCode) co_return co_await start_claude(start);
  if (start.harness.kind() == Kind::Codex) co_return co_await start_codex(start);
  if (start.harness.kind() == Kind::Pi) co_return co_await start_pi(start);
  if (start.harness.kind() == Kind::Fx) {
    // Named: g++ 12 miscompiles a braced list inside a co_await.
    FxLaunch launch{.session_id = start.session_id,
                    .cwd = start.cwd,
                    .folder = start.folder,
                    .fresh = start.fresh,
                    .model = start.model,
                    .effort = start.effort,
                    .fast = start.fast,
                    .permission_mode = start.permission_mode,
                    .sink = start.sink,
                    .counter = start.counter};
    co_return co_await start_fx(std::move(launch));
  }
  if (start.harness.kind() == Kind::OpenCode) co_return co_await start_opencode(start);
  if (start.harness.kind() == Kind::Grok) co_return co_await start_grok(start);
  // Each kind that refusal lets through has a branch above, so this answers for a kind accepted
  // there but not yet given one here.
  co_return std::unexpected(std::string(start.harness.id()) +
                            " cannot be started by this build yet");
}

}  // namespace

// The agent's process, its pipes and the tasks that read and answer them all
// live on one loop of the runtime, so a reply reaches its waiter on the
// thread that read it.
asio::awaitable<Result<RunningAgent>> start_agent(AgentStart start) {
  auto here = co_await asio::this_coro::executor;
  auto loop = runtime::loop_for(here);
  // Already on the right loop, so the start runs in place without a switch.
  if (loop == here) co_return co_await start_here(std::move(start));
  // The request is moved into the task's own frame, so it lives on there while the work runs on
  // the other loop. Nothing starts yet: an awaitable runs only once it is awaited.
  auto task = start_here(std::move(start));
  auto started = co_await runtime::await_on(loop, std::move(task));
  co_return started;
}

}  // namespace nolm::engine
