/*
 * Runs pi as a session's child process and talks to it in requests and answers over its pipes.
 * start_pi spawns the process, registers its dialogs, starts two detached readers and only then
 * sends the handshake, because the answer comes in through the output reader. Later commands copy
 * the PiRpc out of the session's link or desk and await pi's answer on it. The event counter is
 * shared by the running agent, the output reader and the dialog callback, so their events fall
 * into one numbering.
 */
#include "engine/pi_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "bots/agent_instructions.h"
#include "bots/session_notes.h"
#include "engine/agent_events.h"
#include "engine/agent_exit.h"
#include "engine/agent_start.h"
#include "engine/effort_name.h"
#include "engine/launch_lines.h"
#include "engine/loop_hooks.h"
#include "events/event_sink.h"
#include "harness/agent_lookup.h"
#include "harness/binpath.h"
#include "harness/pi/output.h"
#include "harness/pi/process.h"
#include "harness/tool_command.h"
#include "runtime/runtime.h"
#include "shared/endpoint.h"
#include "store/data_dir.h"
#include "store/secret_masking.h"
#include "store/session_log.h"

namespace nolm::engine {

namespace {

using namespace std::chrono_literals;

// Both limits go with explicit rpc.request calls; commands sent through rpc.call name no limit
// here.
constexpr auto kHandshakeTimeout = 45s;
constexpr auto kCompactTimeout = 600s;
// pi answers "get_state" at once; one that keeps it back must not hold a
// stop for the command limit.
constexpr auto kHeldCountTimeout = 3s;
const HarnessKind kPi = HarnessKind::Kind::Pi;

// Dialog cards and their closing: numbered in the session's order and shown,
// never logged.
asio::awaitable<void> show_pi_event(std::string session_id, SharedCounter counter,
                                    events::EventSink* sink, records::AgentEventPayload payload) {
  // The 0 is a placeholder, since the number comes from the counter passed on below.
  auto event = records::new_agent_event(std::move(session_id), kPi, 0, std::nullopt, std::nullopt,
                                        std::move(payload));
  store::mask_known_secrets(event);
  co_await show_unlogged(std::move(counter), std::move(event), *sink);
}

// Runs detached for as long as pi's output lasts, so it owns its arguments except the sink, which
// must outlive it. The order at the end matters: the output is read out first, then reader_done is
// set, then the process is reaped.
asio::awaitable<void> read_output(AgentContext agent, runtime::PipeReader output, pi::PiRpc rpc,
                                  uint64_t registration,
                                  std::shared_ptr<std::atomic<bool>> reader_done,
                                  events::EventSink& sink) {
  // Shared because the exit hook keeps using the context after the hooks have moved away inside
  // `out`, while this coroutine needs it again for reaping.
  auto context = std::make_shared<AgentContext>(std::move(agent));
  pi::PiOutput out{.session_id = context->session_id,
                   .rpc = std::move(rpc),
                   .seq = std::make_shared<std::atomic<uint64_t>>(0),
                   .registration = registration,
                   .hooks = {}};
  set_loop_hooks(out.hooks, context, sink);
  events::EventSink* events = &sink;
  out.hooks.agent_exit = [context, events](std::string reason) -> asio::awaitable<void> {
    co_await handle_pi_exit(context->harness, context->session_id, context->next_seq, context->turn,
                            context->queue, std::move(reason), *events);
  };
  co_await pi::read_pi_output(std::move(out), std::move(output));
  // A pi that exited on its own leaves no zombie.
  reader_done->store(true);
  co_await reap_ended_agent(context->session_id, context->turn);
}

// The returned pointer borrows from the link, so callers copy the PiRpc out before their first
// co_await and do not touch the pointer afterwards.
Result<const PiAgent*> pi_of(const PiLink& link) {
  if (!link.agent)
    return std::unexpected(std::string("this control is not wired for this harness"));
  return link.agent.get();
}

}  // namespace

// `start` is a reference read across many suspensions, so the caller keeps it alive until this
// finishes. The agent is returned only once pi has answered the handshake.
asio::awaitable<Result<RunningAgent>> start_pi(const AgentStart& start) {
  auto session_file_or = co_await store::pi_session_path(start.session_id);
  auto session_file = CO_TRY(std::move(session_file_or));
  std::string instructions = co_await bots::write_agent_instructions(
      start.harness, pi_instructions(), start.session_id, start.folder);
  auto program = co_await harness::resolve_agent(kPi);
  runtime::Command command = harness::tool_command(program);
  for (auto& arg :
       pi_arguments(session_file, start.model, start.effort, start.permission_mode, instructions)) {
    command.argv.push_back(std::move(arg));
  }
  // The inherited environment is assigned first and the session's own variables are laid over it;
  // assigning it later would wipe them out.
  command.env = runtime::Environment::current();
  if (auto endpoint = shared::endpoint_path()) command.env.set("NOLM_ENDPOINT", endpoint->string());
  command.cwd = start.cwd;
  command.env.set("NOLM_SESSION_ID", start.session_id);
  command.env.set("PATH", harness::set_child_path(program));
  auto executor = co_await asio::this_coro::executor;
  auto spawned_or = co_await spawn_agent_process(std::move(command), "pi");
  auto spawned = CO_TRY(std::move(spawned_or));
  auto child = std::optional<runtime::ChildProcess>(std::move(spawned.child));
  auto input = std::optional<runtime::PipeWriter>(std::move(spawned.input));
  auto output = std::optional<runtime::PipeReader>(std::move(spawned.output));
  auto errors = std::optional<runtime::PipeReader>(std::move(spawned.errors));
  auto rpc = pi::PiRpc::start(executor, std::move(*input));
  // The link made from this pointer shares the PiAgent, so the registration filled in further down
  // is seen through the agent too. It stays 0 until then.
  auto pi_agent = std::make_shared<PiAgent>(PiAgent{rpc, 0});
  RunningAgent agent = new_running_agent(start.harness, start.session_id, PiLink{pi_agent}, 0);
  auto next_seq = co_await start_counter(start);
  agent.next_seq = CO_TRY(std::move(next_seq));
  agent.kill = std::make_shared<AgentKill>(child->pid());
  agent.reader_done = std::make_shared<std::atomic<bool>>(false);
  agent.model = start.model ? start.model->id : std::string();
  agent.permission_mode = start.permission_mode;
  agent.effort = start.effort;
  // The sink's address goes into the dialog callback and the detached reader, so a sink passed in
  // has to outlive this call and the session's output.
  events::EventSink& sink = start.sink ? *start.sink : events::EventSink::global();
  auto counter = agent.next_seq;
  std::string session_id = start.session_id;
  events::EventSink* sink_ptr = &sink;
  // Registered before the output reader starts, as the reader is given the registration number.
  // The callback captures by value because it runs after this function's locals are gone.
  pi_agent->registration = pi::register_pi_session(
      start.session_id, rpc, agent.pending,
      [session_id, counter, sink_ptr](records::AgentEventPayload payload) {
        return show_pi_event(session_id, counter, sink_ptr, std::move(payload));
      });
  asio::co_spawn(
      executor,
      read_output(agent_context(agent, start.folder), std::move(*output),  // trivial-capture
                  rpc, pi_agent->registration, agent.reader_done, sink),
      asio::detached);
  // Errors are drained by a coroutine of their own, so a full stderr pipe cannot block pi while
  // its output is being read.
  asio::co_spawn(executor, pi::read_pi_stderr(std::move(*errors), agent.turn->stderr_tail),
                 asio::detached);

  auto state = co_await rpc.request(std::string("get_state"), nullptr, kHandshakeTimeout);
  if (!state) {
    auto exited = child->try_wait();
    // The output ends as pi exits, a moment before its status can be read.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Waits only when the output has ended but no exit status is there yet, in 10 ms steps for
    // about 2 seconds at most. After a plain timeout with the output still open, the loop is
    // skipped; a failed try_wait ends it.
    while (rpc.output_ended() && exited && !*exited && std::chrono::steady_clock::now() < give_up) {
      co_await runtime::sleep_for(std::chrono::milliseconds(10));
      exited = child->try_wait();
    }
    // Taken before stop_pi, which ends the process itself and would blur whether pi had exited on
    // its own. A status with code 1 becomes "exit code 1"; one without a code but with signal 9
    // becomes "signal 9".
    std::optional<std::string> status;
    if (exited && *exited) {
      const auto& ended = **exited;
      status = ended.code ? "exit code " + std::to_string(*ended.code)
                          : "signal " + std::to_string(ended.signal.value_or(0));
    }
    co_await pi::stop_pi(*child, rpc);
    if (status) {
      co_return std::unexpected(
          with_cause("pi exited during the handshake (" + *status + ")", state.error()));
    }
    co_return std::unexpected(with_cause("pi did not answer the handshake", state.error()));
  }
  if (auto window = pi_context_window(*state)) rpc.context_window()->store(*window);
  // The child stays local until the handshake succeeds, because the failure path above still has
  // to poll and stop it.
  agent.child = std::move(*child);
  co_return agent;
}

// Optional keys are left out rather than sent empty: "hi" steered without images gives {"message":
// "hi", "streamingBehavior": "steer"}.
nlohmann::json pi_prompt_params(const std::string& text, bool steer,
                                const std::vector<AttachedImage>& images) {
  nlohmann::json params = {{"message", text}};
  if (!images.empty()) {
    auto blocks = nlohmann::json::array();
    for (const auto& image : images) {
      blocks.push_back({{"type", "image"},
                        {"data", image.data},
                        {"mimeType", image.media_type.empty() ? "image/png" : image.media_type}});
    }
    params["images"] = std::move(blocks);
  }
  if (steer) params["streamingBehavior"] = "steer";
  return params;
}

// request_failed tells two errors apart: it stays false when the link has no pi, and turns true
// when the prompt call itself failed. It is written after a suspension, so the caller's variable
// must live until the answer.
asio::awaitable<FaultResult<bool>> deliver_pi(const PiLink& link, const std::string& text,
                                              const std::vector<AttachedImage>& images, bool steer,
                                              bool& request_failed) {
  request_failed = false;
  auto pi = CO_TRY(pi_of(link));
  pi::PiRpc rpc = pi->rpc;
  // A new prompt clears the interrupted mark; a steered one joins the run under way and leaves the
  // mark alone.
  if (!steer) rpc.clear_interrupted();
  auto answer = co_await rpc.call("prompt", pi_prompt_params(text, steer, images));
  if (!answer) {
    request_failed = true;
    co_return std::unexpected(answer.error());
  }
  // Only an object whose disposition is "handled" means that no turn follows. A missing key reads
  // as null and a non-object answer skips the lookup, so both count as a turn.
  bool handled = answer->is_object() && answer->value("disposition", nlohmann::json()) == "handled";
  co_return !handled;
}

asio::awaitable<FaultResult<>> compact_pi(const PiLink& link) {
  auto pi = CO_TRY(pi_of(link));
  pi::PiRpc rpc = pi->rpc;
  CO_TRY_DISCARD(
      co_await rpc.request(std::string("compact"), nlohmann::json::object(), kCompactTimeout));
  co_return FaultResult<>{};
}

asio::awaitable<Result<std::uint64_t>> interrupt_pi(const pi::PiDesk& desk) {
  co_await pi::stop_pi_dialogs(desk);
  pi::PiRpc rpc = desk.rpc;
  // pi 0.73 does not know "clear_queue": its refusal comes at once.
  auto cleared = co_await rpc.call("clear_queue", nullptr);
  // A refusal is only logged, so that "abort" is still sent.
  if (!cleared) log_line("[pi] could not clear the queue: " + log_safe(cleared.error()));
  CO_TRY_DISCARD(co_await rpc.call("abort", nullptr));
  if (cleared) co_return 0;
  // Reached only when the queue was not cleared. The count is best effort: a timeout, a missing
  // field or a value such as -1 answers 0, so 0 can also mean that the count is not known.
  auto state = co_await rpc.request(std::string("get_state"), nullptr, kHeldCountTimeout);
  if (!state || !state->is_object()) co_return 0;
  auto held = state->find("pendingMessageCount");
  if (held == state->end() || !held->is_number_unsigned()) co_return 0;
  co_return held->get<std::uint64_t>();
}

// The state is asked for after "set_model" was accepted, so the window stored is the one pi
// reports with the new model in place.
asio::awaitable<Result<>> switch_pi_model(const PiLink& link, const harness::ModelOption& model) {
  auto pi = CO_TRY(pi_of(link));
  pi::PiRpc rpc = pi->rpc;
  nlohmann::json params = {{"provider", model.provider}, {"modelId", model.arg}};
  CO_TRY_DISCARD(co_await rpc.call("set_model", std::move(params)));
  // A state without a window leaves the one known before.
  auto state_or = co_await rpc.call("get_state", nullptr);
  auto state = CO_TRY(std::move(state_or));
  if (auto window = pi_context_window(state)) rpc.context_window()->store(*window);
  co_return Result<>{};
}

asio::awaitable<Result<>> switch_pi_effort(const PiLink& link, records::Effort effort) {
  auto pi = CO_TRY(pi_of(link));
  pi::PiRpc rpc = pi->rpc;
  nlohmann::json params = {{"level", effort_name(effort)}};
  CO_TRY_DISCARD(co_await rpc.call("set_thinking_level", std::move(params)));
  co_return Result<>{};
}

}  // namespace nolm::engine
