/*
 * Starts a Codex app server for a session and then talks to it over JSON-RPC. The start looks up
 * the stored thread id, spawns the process, sets two detached readers going, does the handshake,
 * opens the thread and last of all gives the output reader its binding. What is sent later goes
 * through the CodexLink made at the start, whose shared CodexAgent carries the client and the
 * thread id. Turn settings sit in a cell behind a mutex. Turn ids pass through the shared
 * CodexThread: delivering a message stores the one in the answer, and interrupting reads it back.
 */
#include "engine/codex_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "bots/agent_instructions.h"
#include "engine/agent_events.h"
#include "engine/agent_exit.h"
#include "engine/agent_start.h"
#include "engine/launch_lines.h"
#include "engine/loop_hooks.h"
#include "events/event_sink.h"
#include "harness/agent_lookup.h"
#include "harness/binpath.h"
#include "harness/codex/approvals.h"
#include "harness/codex/commands.h"
#include "harness/codex/probe.h"
#include "harness/tool_command.h"
#include "shared/endpoint.h"
#include "store/session_log.h"
#include "store/session_queries.h"
#include "store/session_updates.h"

namespace nolm::engine {

namespace {

// start_codex spawns this detached and returns while it still runs, so the agent, pipe, client and
// shared pointers come by value. `sink` alone is a reference and has to outlive the reader.
asio::awaitable<void> read_output(AgentContext agent, runtime::PipeReader output,
                                  codex::RpcClient client,
                                  std::shared_ptr<codex::BindingSlot> binding,
                                  std::shared_ptr<std::atomic<bool>> reader_done,
                                  events::EventSink& sink) {
  auto context = std::make_shared<AgentContext>(std::move(agent));
  codex::CodexOutput out{.session_id = context->session_id,
                         .client = std::move(client),
                         // handle_agent_event numbers every event under the
                         // session's event order; these numbers are placeholders.
                         .seq = std::make_shared<std::atomic<uint64_t>>(0),
                         .pending_permissions = context->pending,
                         .binding = std::move(binding),
                         .hooks = {}};
  set_loop_hooks(out.hooks, context, sink);
  co_await codex::read_codex_output(std::move(out), std::move(output));
  // Set once the output has been read to its end but before the reap is awaited, so a watcher of
  // the flag does not wait for the reap as well.
  reader_done->store(true);
  co_await reap_ended_agent(context->session_id, context->turn);
}

// Codex runs commands in a login shell, whose profile sets PATH anew: the
// instructions name the client by its path.
std::string codex_instructions_here() {
  // A copy, because codex_instructions() returns a reference to one static string that every
  // session shares.
  std::string text = codex_instructions();
  if (auto client = harness::nolm_client_path()) {
    text += "\n\n`nolm` is " + client->string() +
            ": your shell's PATH may not hold it, so run it by that path.";
  }
  return text;
}

// Which request opens the session's thread, and on which thread id.
struct ThreadOpening {
  CodexThreadOpen open = CodexThreadOpen::Start;
  std::optional<std::string> thread_id;
};

// Picks the request from the stored thread id and two flags of the start, the fork first. With
// "t1" stored, `fork_from` gives Fork on t1 even when `fresh` is set; without it, a start that is
// not fresh gives Resume on t1, and a fresh one gives Start with no id. With no session entry or
// no stored id the result is Start whatever the flags say.
asio::awaitable<Result<ThreadOpening>> thread_opening(const AgentStart& start) {
  auto entry_or = co_await store::find_session(start.session_id);
  auto entry = CO_TRY(std::move(entry_or));
  std::optional<std::string> stored = entry ? entry->thread_id : std::nullopt;
  // The id in a new fork's own entry is still the source's: fork_session puts it there, and
  // start_codex records the new one after the thread has opened.
  if (start.fork_from && stored) co_return ThreadOpening{CodexThreadOpen::Fork, stored};
  if (!start.fresh && stored) co_return ThreadOpening{CodexThreadOpen::Resume, stored};
  co_return ThreadOpening{};
}

}  // namespace

// Returns an agent only when its thread is open and bound. `start` is held by reference across
// every await, so the caller keeps it alive until then, and `start.model` must be set.
asio::awaitable<Result<RunningAgent>> start_codex(const AgentStart& start) {
  // Looked up before the spawn, so a failed store read leaves no process behind.
  auto opening_or = co_await thread_opening(start);
  auto opening = CO_TRY(std::move(opening_or));
  std::string instructions = co_await bots::write_agent_instructions(
      start.harness, codex_instructions_here(), start.session_id, start.folder);
  auto program = co_await harness::find_codex();
  runtime::Command command = harness::tool_command(program);
  for (auto& arg : codex_arguments()) command.argv.push_back(std::move(arg));
  // Has to come before the sets below, which this assignment would otherwise wipe out.
  command.env = runtime::Environment::current();
  if (auto endpoint = shared::endpoint_path()) command.env.set("NOLM_ENDPOINT", endpoint->string());
  command.env.set("NOLM_SESSION_ID", start.session_id);
  command.env.set("PATH", harness::set_child_path(program));
  command.cwd = start.cwd;
  auto executor = co_await asio::this_coro::executor;
  auto spawned_or = co_await spawn_agent_process(std::move(command), "codex");
  auto spawned = CO_TRY(std::move(spawned_or));
  auto child = std::optional<runtime::ChildProcess>(std::move(spawned.child));
  auto input = std::optional<runtime::PipeWriter>(std::move(spawned.input));
  auto output = std::optional<runtime::PipeReader>(std::move(spawned.output));
  auto errors = std::optional<runtime::PipeReader>(std::move(spawned.errors));
  auto codex = std::make_shared<CodexAgent>(
      CodexAgent{codex::RpcClient::start(executor, std::move(*input)), "", nullptr});
  // The nullptr given above takes the place of the member's default, so the thread is made here;
  // deliver_codex and interrupt_codex dereference it without a test.
  codex->thread = std::make_shared<codex::CodexThread>();
  auto cell = std::make_shared<CodexSettingsCell>();
  cell->settings = codex_turn_settings(*start.model, std::move(instructions), start.permission_mode,
                                       start.fast, start.effort);
  RunningAgent agent =
      new_running_agent(start.harness, start.session_id, CodexLink{cell, codex}, 0);
  auto next_seq = co_await start_counter(start);
  agent.next_seq = CO_TRY(std::move(next_seq));
  // Reads the pid before the child is moved into the agent below.
  agent.kill = std::make_shared<AgentKill>(child->pid());
  agent.reader_done = std::make_shared<std::atomic<bool>>(false);
  agent.child = std::move(*child);
  agent.model = start.model->id;
  agent.fast = start.fast;
  agent.permission_mode = start.permission_mode;
  agent.effort = start.effort;

  auto binding = std::make_shared<codex::BindingSlot>();
  events::EventSink& sink = start.sink ? *start.sink : events::EventSink::global();
  // The reader must be running before the first request is awaited: the RPC client was started
  // with the input pipe only, and the answers arrive on the output pipe that the reader owns.
  asio::co_spawn(
      executor,
      read_output(agent_context(agent, start.folder), std::move(*output),  // trivial-capture
                  codex->client, binding, agent.reader_done, sink),
      asio::detached);
  // Drained by a coroutine of its own, so a child that writes a lot to stderr does not block on a
  // full pipe.
  asio::co_spawn(executor, codex::read_codex_stderr(std::move(*errors), agent.turn->stderr_tail),
                 asio::detached);

  // Until the thread is bound, the reader drops notifications; a failed
  // start lets it know that no binding will come.
  struct CloseUnlessBound {
    // The destructor runs on every way out from here on, so the early returns below need no
    // cleanup of their own. On success it runs after give().
    std::shared_ptr<codex::BindingSlot> slot;
    ~CloseUnlessBound() { slot->close(); }
  } close_unless_bound{binding};
  CO_TRY_VOID(co_await codex::initialize_codex(codex->client));
  // Copied out under the lock and used from the copy, so the mutex is not held across the awaited
  // request.
  TurnSettings settings;
  {
    std::lock_guard guard(cell->lock);
    settings = cell->settings;
  }
  auto request = codex_thread_request(settings, opening.open, start.cwd, opening.thread_id);
  auto thread_params = nlohmann::json::parse(request.params_json);
  auto answer_or = co_await codex->client.request(request.method, std::move(thread_params),
                                                  codex::kRequestTimeout);
  auto answer = CO_TRY(std::move(answer_or));
  // A resumed thread keeps the id it was asked for; Start and Fork take theirs from the answer.
  // Resuming "t1" stays on t1, while forking t1 moves to the id the answer names.
  std::optional<std::string> thread_id =
      opening.open == CodexThreadOpen::Resume ? opening.thread_id : thread_id_of(answer);
  if (!thread_id) co_return std::unexpected(request.method + " answered with no thread id");
  // The sandbox is kept as JSON text in the shared settings, from which later turns build their
  // parameters. An answer without one leaves the field as it was.
  if (answer.is_object()) {
    auto sandbox = answer.find("sandbox");
    if (sandbox != answer.end()) {
      std::lock_guard guard(cell->lock);
      cell->settings.thread_sandbox = sandbox->dump();
    }
  }
  codex->thread_id = *thread_id;
  // A resumed id came from the store, so only a new one is written. A failed write ends the start
  // before the reader gets its binding.
  if (opening.open != CodexThreadOpen::Resume) {
    CO_TRY_VOID(co_await store::record_agent_start(start.session_id, *thread_id));
  }
  binding->give({*thread_id, codex->thread});
  co_return agent;
}

void close_codex_input(const CodexLink& link) {
  if (link.agent) link.agent->client.close_input();
}

asio::awaitable<FaultResult<>> deliver_codex(const CodexLink& link, const CodexMessage& message,
                                             const std::vector<std::string>& image_paths,
                                             bool& request_failed) {
  request_failed = false;
  if (!link.agent || !link.settings)
    co_return std::unexpected(std::string("this control is not wired for this harness"));
  // A pointer of its own keeps the agent alive across the awaits below, whatever becomes of the
  // link.
  auto codex = link.agent;
  auto input = codex::codex_input_items(message.skill, message.text, image_paths);
  // Items of their own, so the notes never hide the skill a message names.
  if (message.notes) {
    // Items [skill, text] become [skill, notes, text], and [text] becomes [notes, text].
    const bool skill_first = input.empty() || input[0].value("type", "") != "text";
    input.insert(input.begin() + (skill_first ? 1 : 0),
                 nlohmann::json{{"type", "text"}, {"text", *message.notes}});
  }
  if (message.sent_line) input.push_back({{"type", "text"}, {"text", *message.sent_line}});
  auto params = codex_turn_params(*link.settings, codex->thread_id, std::move(input));
  auto answer =
      co_await codex->client.request("turn/start", std::move(params), codex::kRequestTimeout);
  // Only a request that went out and failed sets the flag; the early return for an incomplete link
  // leaves it false.
  if (!answer) {
    request_failed = true;
    co_return std::unexpected(answer.error());
  }
  // An answer of another shape still counts as delivered, but then no turn id is stored from it.
  if (answer->is_object()) {
    auto turn = answer->find("turn");
    if (turn != answer->end() && turn->is_object()) {
      auto id = turn->find("id");
      if (id != turn->end() && id->is_string()) {
        co_await codex->thread->set_turn_id(id->get<std::string>());
      }
    }
  }
  co_return FaultResult<>{};
}

asio::awaitable<FaultResult<std::optional<nlohmann::json>>> codex_message_skill(
    const CodexLink& link, std::string text) {
  if (!link.agent) co_return std::nullopt;
  co_return co_await codex::find_codex_skill(link.agent->client, std::move(text));
}

asio::awaitable<FaultResult<>> compact_codex(const CodexLink& link) {
  if (!link.agent)
    co_return std::unexpected(std::string("this control is not wired for this harness"));
  auto codex = link.agent;
  nlohmann::json params = {{"threadId", codex->thread_id}};
  // The answer's content is dropped: success means that the request was answered without an error.
  CO_TRY_DISCARD(co_await codex->client.request("thread/compact/start", std::move(params),
                                                codex::kRequestTimeout));
  co_return FaultResult<>{};
}

asio::awaitable<Result<>> interrupt_codex(std::shared_ptr<CodexAgent> codex) {
  if (!codex) co_return std::unexpected(std::string("this control is not wired for this harness"));
  auto turn_id = co_await codex->thread->turn_id();
  if (!turn_id) co_return Result<>{};
  nlohmann::json params = {{"threadId", codex->thread_id}, {"turnId", *turn_id}};
  // Codex reports the turn's end through its output; a refusal or no answer
  // in time changes nothing the user can act on.
  (void)co_await codex->client.request("turn/interrupt", std::move(params), codex::kRequestTimeout);
  co_return Result<>{};
}

// Codex asked and this is the reply, so it goes out under the request id kept in the entry, and
// there is nothing to await.
Result<> answer_codex_approval(const CodexLink& link, const claude_code::PendingPermission& entry,
                               const claude_code::PendingOption& option) {
  auto id = codex::codex_reply_id(entry);
  if (!link.agent || !id)
    return std::unexpected(std::string("this control is not wired for this harness"));
  if (!option.decision)
    return std::unexpected(std::string("this option carries no decision to send"));
  return link.agent->client.respond(*id, {{"decision", *option.decision}});
}

}  // namespace nolm::engine
