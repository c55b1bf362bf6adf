/*
 * Runs OpenCode as a child process and talks to it through a JSON-RPC client on the child's input.
 * A start first prepares what can fail without a process (the stored session id, the rules file,
 * the agent list), then spawns the child, sets its output reader going and only then opens
 * OpenCode's session. The opened session goes to two places: into the link's shared agent, which
 * the later prompts, cancels and switches work on, and through a handoff to the reader. Those
 * later calls therefore fail with an error until the opening has succeeded.
 */
#include "engine/opencode_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "base/unicode.h"
#include "bots/agent_instructions.h"
#include "bots/session_notes.h"
#include "engine/agent_events.h"
#include "engine/agent_exit.h"
#include "engine/agent_start.h"
#include "engine/loop_hooks.h"
#include "events/event_sink.h"
#include "harness/agent_lookup.h"
#include "harness/opencode/output.h"
#include "harness/program_run.h"
#include "harness/tool_command.h"
#include "runtime/runtime.h"
#include "shared/endpoint.h"
#include "store/data_dir.h"
#include "store/json_file.h"
#include "store/secret_masking.h"
#include "store/session_log.h"
#include "store/session_queries.h"

namespace nolm::engine {

namespace {

using namespace std::chrono_literals;

const HarnessKind kOpenCode = HarnessKind::Kind::OpenCode;
// A start that needs the agent list waits for it, so this also bounds how long a hanging program
// can hold the start up.
constexpr auto kListingTimeout = 15s;

// Cards: numbered in the session's order and shown, never logged.
asio::awaitable<void> show_opencode_card(std::string session_id, SharedCounter counter,
                                         events::EventSink* sink,
                                         records::AgentEventPayload payload) {
  auto event = records::new_agent_event(std::move(session_id), kOpenCode, 0, std::nullopt,
                                        std::nullopt, std::move(payload));
  // Masking comes before the event is handed on, so the sink gets the masked text.
  store::mask_known_secrets(event);
  co_await show_unlogged(std::move(counter), std::move(event), *sink);
}

// Runs detached for as long as the child's output lasts. The context moves into shared ownership
// because the hooks, which travel into the reader, keep using it; the sink is only referenced and
// must outlive the reading.
asio::awaitable<void> read_output(AgentContext agent, opencode::OpenCodeOutput out,
                                  runtime::PipeReader output,
                                  std::shared_ptr<std::atomic<bool>> reader_done,
                                  events::EventSink& sink) {
  auto context = std::make_shared<AgentContext>(std::move(agent));
  events::EventSink* events = &sink;
  set_loop_hooks(out.hooks, context, sink);
  // Assigned after the common hooks are set, so this way of showing cards is the one that stands.
  out.hooks.show_card = [context, events](records::AgentEventPayload payload) {
    return show_opencode_card(context->session_id, context->next_seq, events, std::move(payload));
  };
  co_await opencode::read_opencode_output(std::move(out), std::move(output));
  // A retire (and the shutdown) waits for this: the turn the kill cut is
  // logged by then.
  reader_done->store(true);
}

// Turns a link into its agent, or into an error while the session is not open yet. The returned
// pointer is not an owner: it is good only while something, such as the link, holds the shared
// agent.
Result<OpenCodeAgent*> opencode_of(const OpenCodeLink& link) {
  if (!link.agent || !link.agent->session)
    return std::unexpected(std::string("this control is not wired for this harness"));
  return link.agent.get();
}

std::vector<opencode::PromptImage> prompt_images(const std::vector<AttachedImage>& images) {
  std::vector<opencode::PromptImage> out;
  for (const auto& image : images) out.push_back({image.media_type, image.data});
  return out;
}

}  // namespace

// Newer programs are asked with "debug agents" and answer in JSON, older ones with "agent list"
// and answer in text. A timeout, a failed run, a bad exit status or JSON that does not parse each
// leaves its reason in `why` and ends at the one log line below.
asio::awaitable<opencode::AgentList> list_opencode_agents(const std::filesystem::path& program,
                                                          bool v2_or_later, std::string folder,
                                                          std::string launch_dir) {
  runtime::Command command = harness::tool_command(program);
  if (v2_or_later) {
    command.argv.insert(command.argv.end(), {"debug", "agents"});
  } else {
    command.argv.insert(command.argv.end(), {"agent", "list"});
  }
  std::error_code ec;
  // A folder that is missing or can't be examined falls back to the launch directory; the error
  // code keeps the check from throwing.
  command.cwd = std::filesystem::is_directory(folder, ec) ? folder : launch_dir;
  command.env.set("PATH", harness::set_child_path(program));
  command.std_in = runtime::Stdio::null();
  command.std_out = runtime::Stdio::piped();
  command.std_err = runtime::Stdio::piped();
  command.kill_on_drop = true;
  auto run = co_await harness::run_program(std::move(command), kListingTimeout);
  std::string why;
  if (run.end == harness::ProgramRun::End::timed_out) {
    why = "timed out";
  } else if (run.end == harness::ProgramRun::End::failed) {
    why = run.error;
  } else if (!run.output.status.success()) {
    why = runtime::to_string(run.output.status) + ": " +
          std::string(trim_white_space(utf8_lossy(run.output.stderr_text)));
  } else {
    const std::string text = utf8_lossy(run.output.stdout_text);
    if (!v2_or_later) co_return opencode::parse_agent_list_text(text);
    if (auto names = opencode::parse_debug_agents_json(text)) co_return names;
    why = "the agent list did not parse";
  }
  log_line("[opencode] couldn't list agents, so edits are refused to every agent: " +
           log_safe(why));
  // No value means the agents are unknown, which is different from an empty list.
  co_return std::nullopt;
}

// Each early return before the spawn leaves no process behind; after it, a failed opening has to
// end the child itself.
asio::awaitable<Result<RunningAgent>> start_opencode(const AgentStart& start) {
  opencode::OpeningKind kind = opencode::OpeningKind::New;
  std::string stored;
  std::optional<uint64_t> first_seq;
  if (!start.fresh) {
    // The stored events are asked for the next number only when the caller brings no running
    // counter to continue.
    if (!start.counter) {
      auto seq = co_await store::next_event_seq(start.session_id);
      first_seq = CO_TRY(std::move(seq));
    }
    auto entry_or = co_await store::find_session(start.session_id);
    auto entry = CO_TRY(std::move(entry_or));
    // A fork needs this id too: the entry is looked up under the session being started, not under
    // `fork_from`.
    if (!entry || !entry->thread_id || entry->thread_id->empty())
      co_return std::unexpected(std::string("this session has no OpenCode session to resume"));
    stored = *entry->thread_id;
    kind = start.fork_from ? opencode::OpeningKind::Fork : opencode::OpeningKind::Resume;
  }
  std::string instructions = co_await bots::write_agent_instructions(
      start.harness, opencode::opencode_instructions(), start.session_id, start.folder);
  // The id names a file: checked as the store checks its own paths.
  CO_TRY_VOID(store::check_safe_id(start.session_id));
  auto rules_dir_or = co_await store::data_subdir("opencode-rules");
  auto rules_dir = CO_TRY(std::move(rules_dir_or));
  // A session id "abc" gives "abc.md". The file is written before the spawn because the
  // configuration names its path.
  const std::filesystem::path rules = rules_dir / (start.session_id + ".md");
  CO_TRY_DISCARD(co_await store::write_atomic(rules, instructions));

  auto program = co_await harness::find_agent_cli();
  const bool v2 = co_await harness::opencode_v2_or_newer();
  // Stays an empty list, not an unknown one, when the permission mode asks for no edits; the
  // listing process is then not run.
  opencode::AgentList agents = std::vector<std::string>{};
  if (opencode::edits_need_asking(start.permission_mode)) {
    agents = co_await list_opencode_agents(program, v2, start.folder, start.cwd);
  }
  auto permission = opencode::opencode_permission_env(start.permission_mode, agents);
  auto config = opencode::opencode_config_for(rules.string(), start.permission_mode, agents, v2);

  runtime::Command command = harness::tool_command(program);
  command.argv.push_back("acp");
  // The inherited environment has to be assigned first, since a later assignment would wipe out
  // the variables set below.
  command.env = runtime::Environment::current();
  if (auto endpoint = shared::endpoint_path()) command.env.set("NOLM_ENDPOINT", endpoint->string());
  command.env.set("NOLM_SESSION_ID", start.session_id);
  command.env.set("PATH", harness::set_child_path(program));
  command.env.set("OPENCODE_PERMISSION", permission.dump());
  command.env.set("OPENCODE_CONFIG_CONTENT", config.dump());
  command.cwd = start.cwd;
  auto executor = co_await asio::this_coro::executor;
  auto spawned_or = co_await spawn_agent_process(std::move(command), "opencode");
  auto spawned = CO_TRY(std::move(spawned_or));
  auto child = std::optional<runtime::ChildProcess>(std::move(spawned.child));
  auto output = std::optional<runtime::PipeReader>(std::move(spawned.output));
  auto errors = std::optional<runtime::PipeReader>(std::move(spawned.errors));
  auto client = codex::RpcClient::start(executor, std::move(spawned.input));

  // Shared between this function and the link, so the session filled in at the end is seen through
  // the running agent's link as well.
  auto opencode_agent = std::make_shared<OpenCodeAgent>();
  OpenCodeLink link{
      .prompt = {}, .acp = std::make_shared<codex::RpcClient>(client), .agent = opencode_agent};
  RunningAgent agent = new_running_agent(start.harness, start.session_id, link, 0);
  if (start.counter) {
    agent.next_seq = start.counter;
  } else {
    // With 42 as the next stored number, counting goes on from 42; a fresh session without a
    // counter begins at 0.
    agent.next_seq = std::make_shared<EventCounter>(first_seq.value_or(0));
  }
  agent.kill = std::make_shared<AgentKill>(child->pid());
  agent.reader_done = std::make_shared<std::atomic<bool>>(false);
  agent.model = start.model ? start.model->id : std::string();
  agent.permission_mode = start.permission_mode;
  agent.fast = false;
  events::EventSink& sink = start.sink ? *start.sink : events::EventSink::global();

  // The reader starts before the session exists, so it gets the session later through this: sent
  // on success, closed on failure.
  auto handoff = std::make_shared<opencode::SessionHandoff>();
  opencode::OpenCodeOutput out{.session_id = start.session_id,
                               .cwd = start.folder,
                               .client = client,
                               .session = handoff,
                               .pending = agent.pending,
                               .seq = std::make_shared<std::atomic<uint64_t>>(0),
                               .sink = &sink,
                               .hooks = {},
                               .quiet_limit = 10s};
  // Must be running before the opening request is awaited: the child's output, which carries the
  // replies, is read nowhere else.
  asio::co_spawn(executor,
                 read_output(agent_context(agent, start.folder), std::move(out),  // trivial-capture
                             std::move(*output), agent.reader_done, sink),
                 asio::detached);
  // Error output is drained all along, as a full pipe would block the child; its tail is kept with
  // the turn.
  asio::co_spawn(executor,
                 opencode::read_opencode_stderr(std::move(*errors), agent.turn->stderr_tail),
                 asio::detached);

  opencode::OpeningRequest opening{.client = client,
                                   .session_id = start.session_id,
                                   .cwd = start.folder,
                                   .kind = kind,
                                   .stored_agent_session_id = stored,
                                   .model = std::nullopt,
                                   .effort = start.effort,
                                   .mode = start.permission_mode};
  // The model's `arg` wins over its id when it is not empty.
  if (start.model) opening.model = start.model->arg.empty() ? start.model->id : start.model->arg;
  auto opened = co_await opencode::open_opencode_session(std::move(opening));
  if (!opened) {
    handoff->close();
    co_await end_failed_start(*child);
    co_return std::unexpected(opened.error());
  }
  opencode_agent->session = opened->session;
  opencode_agent->applied_effort = opened->effort;
  agent.effort = start.effort;
  handoff->send(opened->session);
  // Moved last, because the failure path above still needs the child to end it.
  agent.child = std::move(*child);
  co_return agent;
}

bool opencode_steers(const AgentLink& link) {
  const auto* opencode = std::get_if<OpenCodeLink>(&link);
  return opencode && opencode->agent && opencode->agent->session &&
         opencode->agent->session->steering;
}

// `request_failed` becomes true only when a steer was sent for and failed. A link without an open
// session, or a plain prompt that fails, returns its error with the flag still false.
asio::awaitable<FaultResult<>> deliver_opencode(const OpenCodeLink& link, std::string text,
                                                std::vector<AttachedImage> images, bool steer,
                                                bool& request_failed) {
  request_failed = false;
  auto agent = CO_TRY(opencode_of(link));
  auto blocks = prompt_images(images);
  if (!steer) co_return opencode::opencode_send_prompt(*agent->session, text, blocks);
  auto steered = co_await opencode::opencode_steer(*agent->session, text, std::move(blocks));
  if (!steered) request_failed = true;
  co_return steered;
}

asio::awaitable<Result<>> interrupt_opencode(const OpenCodeLink& link) {
  auto agent = CO_TRY(opencode_of(link));
  co_return codex::send_session_cancel(agent->session->agent_session_id, agent->session->client);
}

// The switch works on a copy of the effort, so a failed one leaves both recorded efforts as they
// were. After a success both take the outcome: with "high" applied and a new model that offers no
// effort, both end up empty.
asio::awaitable<Result<>> opencode_set_model(RunningAgent& agent, std::string model) {
  const auto* link = std::get_if<OpenCodeLink>(&agent.link);
  if (!link) co_return std::unexpected(std::string("this control is not wired for this harness"));
  auto* held = CO_TRY(opencode_of(*link));
  // The effort OpenCode runs (not the one the start asked for, which its
  // model may not have offered) goes again with the new model where its
  // options offer it; where they do not, the agent runs the model with none.
  std::optional<records::Effort> effort = held->applied_effort;
  auto switched = co_await opencode::set_session_model(*held->session, std::move(model), effort);
  if (!switched) co_return switched;
  held->applied_effort = effort;
  agent.effort = effort;
  co_return Result<>{};
}

// A link of another harness, or a session that is not open yet, is refused before anything is
// sent.
asio::awaitable<Result<>> opencode_set_effort(RunningAgent& agent,
                                              std::optional<records::Effort> effort) {
  const auto* link = std::get_if<OpenCodeLink>(&agent.link);
  if (!link) co_return std::unexpected(std::string("this control is not wired for this harness"));
  auto* held = CO_TRY(opencode_of(*link));
  co_return co_await opencode::set_session_effort(*held->session, effort, held->applied_effort);
}

}  // namespace nolm::engine
