/*
 * Starts an fx child process, talks to it over JSON-RPC and returns it as a RunningAgent with the
 * session's settings brought in. start_fx spawns the process and a detached output reader first,
 * because the answers to its requests arrive through that output. open_fx_session then does the
 * handshake, after which model, effort, fast and permission mode are settled in that order. Start
 * and reader share an FxSessionSlot, which is given the session once those settings are through.
 * The reader runs on after the start and reaps the agent when the output ends;
 * close_fx_conversation serves the orderly stop.
 */
#include "engine/fx_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "bots/agent_instructions.h"
#include "bots/session_notes.h"
#include "engine/agent_events.h"
#include "engine/agent_exit.h"
#include "engine/agent_start.h"
#include "engine/launch_lines.h"
#include "engine/loop_hooks.h"
#include "engine/recording.h"
#include "events/event_sink.h"
#include "harness/binpath.h"
#include "harness/fx/controls.h"
#include "harness/fx/mcp.h"
#include "harness/fx/models.h"
#include "harness/fx/reader.h"
#include "harness/tool_command.h"
#include "shared/endpoint.h"
#include "store/secret_masking.h"
#include "store/session_log.h"
#include "store/session_queries.h"
#include "store/session_updates.h"

namespace nolm::engine {

namespace {

using namespace std::chrono_literals;

// Limits only the "initialize" request; the session requests go through fx::send_with_mcp_servers,
// which is passed no limit here.
constexpr auto kFxRequestTimeout = 30s;
constexpr auto kCloseTimeout = 2s;
const HarnessKind kFx = HarnessKind::Kind::Fx;
constexpr std::string_view kAppVersion = NOLM_VERSION;

// Masks known secrets before the event leaves for the sink, then shows it under a number from the
// session's counter without logging it.
asio::awaitable<void> show_fx_event(SharedCounter counter, events::EventSink* sink,
                                    records::AgentEvent event) {
  store::mask_known_secrets(event);
  co_await show_unlogged(std::move(counter), std::move(event), *sink);
}

// Runs detached and outlives start_fx, so it takes its arguments by value; only the sink is a
// reference and has to outlive the reader. The context moves into a shared_ptr because the hooks
// and this coroutine both use it.
asio::awaitable<void> read_output(AgentContext agent, runtime::PipeReader output,
                                  codex::RpcClient rpc, std::shared_ptr<fx::FxSessionSlot> slot,
                                  std::shared_ptr<std::atomic<bool>> reader_done,
                                  events::EventSink& sink) {
  auto context = std::make_shared<AgentContext>(std::move(agent));
  events::EventSink* events = &sink;
  fx::FxOutput out{.session_id = context->session_id,
                   .rpc = std::move(rpc),
                   // handle_agent_event numbers every event in the session's
                   // order; these numbers are placeholders.
                   .seq = std::make_shared<std::atomic<uint64_t>>(0),
                   .pending_permissions = context->pending,
                   .slot = std::move(slot),
                   .hooks = {}};
  set_loop_hooks(out.hooks, context, sink);
  out.hooks.show = [context, events](records::AgentEvent event) -> asio::awaitable<void> {
    co_await show_fx_event(context->next_seq, events, std::move(event));
  };
  co_await fx::read_fx_output(std::move(out), std::move(output));
  // Set before the reaping, so that code reached from reap_ended_agent already sees the reader as
  // done.
  reader_done->store(true);
  co_await reap_ended_agent(context->session_id, context->turn);
}

// An answer that is no object offers nothing (and value() would throw).
bool offers_system_prompt(const nlohmann::json& initialized) {
  if (!initialized.is_object()) return false;
  // An absent path falls back to null, which is no object. So "systemPrompt": {} counts as an
  // offer although it is empty, while a plain true or a missing key does not.
  auto at = initialized.value(
      nlohmann::json::json_pointer("/agentCapabilities/sessionCapabilities/systemPrompt"),
      nlohmann::json());
  return at.is_object();
}

// The conversation's id together with fx's raw answer, from which start_fx reads the current mode,
// the code mode offer and the config options.
struct Opened {
  std::string fx_session_id;
  nlohmann::json answer;
};

// "initialize", then "session/new" with the system prompt or
// "session/resume" of the stored conversation.
asio::awaitable<Result<Opened>> open_fx_session(codex::RpcClient& rpc, const FxLaunch& start) {
  nlohmann::json hello = {
      {"protocolVersion", 1},
      {"clientCapabilities", nlohmann::json::object()},
      {"clientInfo", {{"name", "nolm"}, {"title", "Nolm"}, {"version", kAppVersion}}}};
  auto initialized_or =
      co_await rpc.request(std::string("initialize"), std::move(hello), kFxRequestTimeout);
  // A failed or timed-out handshake returns here, before any instructions are written or a
  // conversation is requested.
  auto initialized = CO_TRY(std::move(initialized_or));
  auto servers = co_await fx::fx_mcp_servers();
  if (start.fresh) {
    // Runs for each fresh start, even when fx offers no system prompt and the text then stays
    // unsent.
    std::string prompt = co_await bots::write_agent_instructions(kFx, fx_instructions(),
                                                                 start.session_id, start.folder);
    nlohmann::json params = {{"cwd", start.cwd}};
    if (offers_system_prompt(initialized)) {
      params["systemPrompt"] = {{{"type", "text"}, {"text", prompt}}};
      params["systemPromptMode"] = "append";
    }
    auto answer_or = co_await fx::send_with_mcp_servers(rpc, "session/new", std::move(params),
                                                        std::move(servers));
    auto answer = CO_TRY(std::move(answer_or));
    // The object test is repeated in the condition below and comes first there, so the iterator is
    // dereferenced only when it points at a real "sessionId" entry.
    auto id = answer.is_object() ? answer.find("sessionId") : answer.end();
    if (!answer.is_object() || id == answer.end() || !id->is_string()) {
      co_return std::unexpected(std::string("session/new answered with no session id"));
    }
    std::string fx_id = id->get<std::string>();
    // The id is stored before the start counts as opened; if the write fails the start fails too,
    // instead of running a conversation whose id was not recorded.
    CO_TRY_VOID(co_await store::record_agent_start(start.session_id, fx_id));
    co_return Opened{std::move(fx_id), std::move(answer)};
  }
  auto entry_or = co_await store::find_session(start.session_id);
  auto entry = CO_TRY(std::move(entry_or));
  // A session missing from the store and one without a thread id both end up as nullopt, and both
  // are refused below.
  std::optional<std::string> stored = entry ? entry->thread_id : std::nullopt;
  if (!stored) co_return std::unexpected(std::string("this session has no fx session to resume"));
  // The conversation keeps its system prompt; a bot's folder is still
  // brought to the current layout before the agent works.
  co_await bots::prepare_bot_folder(start.folder);
  nlohmann::json params = {{"sessionId", *stored}, {"cwd", start.cwd}};
  auto answer_or = co_await fx::send_with_mcp_servers(rpc, "session/resume", std::move(params),
                                                      std::move(servers));
  auto answer = CO_TRY(std::move(answer_or));
  co_return Opened{*stored, std::move(answer)};
}

}  // namespace

// Not every refusal is fatal: a failed model switch or permission mode ends the process and fails
// the start, whereas a failed effort or fast switch is posted as a session error and the agent
// runs on.
asio::awaitable<Result<RunningAgent>> start_fx(FxLaunch start) {
  events::EventSink& sink = start.sink ? *start.sink : events::EventSink::global();
  // fx's own titling is not worth failing a start for, so an error is only logged.
  if (auto titles = co_await fx::set_fx_setting("session_titles", false); !titles) {
    log_line("[fx] couldn't turn fx's own session titling off: " + log_safe(titles.error()));
  }
  auto program = co_await harness::find_fx();
  runtime::Command command = harness::tool_command(program);
  // Replaces the whole environment, so it has to come before the set calls below or their values
  // would be lost.
  command.env = runtime::Environment::current();
  if (auto endpoint = shared::endpoint_path()) command.env.set("NOLM_ENDPOINT", endpoint->string());
  // take_compact_spawn stands first in the condition, so it is called for a fresh start as well,
  // but only a resumed conversation can be started as a compaction run.
  const bool started_to_compact = fx::take_compact_spawn(start.session_id) && !start.fresh;
  if (started_to_compact) command.env.set("FX_AUTO_COMPACT_PERCENT", "10");
  command.argv.push_back("acp");
  // Only a new conversation gets its model on the command line; a resumed one is switched by
  // fx_set_model after it is opened.
  if (start.fresh && start.model) {
    command.argv.push_back("--model");
    command.argv.push_back(start.model->arg);
  }
  command.cwd = start.cwd;
  command.env.set("NOLM_SESSION_ID", start.session_id);
  command.env.set("PATH", harness::set_child_path(program));
  auto executor = co_await asio::this_coro::executor;
  auto spawned_or = co_await spawn_agent_process(std::move(command), "fx");
  auto spawned = CO_TRY(std::move(spawned_or));
  // Stays in this frame until the start has succeeded, because the failure paths below need it for
  // end_failed_start.
  auto child = std::optional<runtime::ChildProcess>(std::move(spawned.child));
  auto rpc = codex::RpcClient::start(executor, std::move(spawned.input));
  auto output = std::optional<runtime::PipeReader>(std::move(spawned.output));
  auto errors = std::optional<runtime::PipeReader>(std::move(spawned.errors));

  // The link is empty for now; it is filled near the end, once the FxSession exists.
  RunningAgent agent = new_running_agent(kFx, start.session_id, FxLink{}, 0);
  auto next_seq = co_await start_counter(start.counter, start.session_id);
  agent.next_seq = CO_TRY(std::move(next_seq));
  agent.kill = std::make_shared<AgentKill>(child->pid());
  agent.reader_done = std::make_shared<std::atomic<bool>>(false);
  auto slot = std::make_shared<fx::FxSessionSlot>();
  // Has to be running before open_fx_session, which waits for answers that only this reader takes
  // from fx's output.
  asio::co_spawn(
      executor,
      read_output(agent_context(agent, start.folder), std::move(*output),  // trivial-capture
                  rpc, slot, agent.reader_done, sink),
      asio::detached);
  // Drained separately into stderr_tail, which the turn shares with the rest of the agent.
  asio::co_spawn(executor, fx::read_fx_stderr(std::move(*errors), agent.turn->stderr_tail),
                 asio::detached);

  // Until the session is handed over the reader only routes; a failed start
  // lets it know that none will come.
  struct CloseUnlessSent {
    // Closing from a destructor covers each return below, the successful one included, where it
    // runs after slot->give.
    std::shared_ptr<fx::FxSessionSlot> slot;
    ~CloseUnlessSent() { slot->close(); }
  } close_unless_sent{slot};
  auto opened = co_await open_fx_session(rpc, start);
  if (!opened) {
    co_await end_failed_start(*child);
    co_return std::unexpected(opened.error());
  }
  auto session = std::make_shared<fx::FxSession>(opened->fx_session_id, rpc);
  session->mode.set(fx::current_mode_id(opened->answer));
  session->has_code_mode = fx::offers_code_mode(opened->answer);
  session->started_to_compact = started_to_compact;
  // Takes in what fx reports for the opened conversation before any switch is sent, with no
  // requested effort to pass along yet.
  fx::apply_config_options(*session, fx::config_options_of(opened->answer), std::nullopt, sink);

  if (!start.fresh && start.model) {
    std::optional<std::string> provider;
    // An empty provider string means none was named and is passed as nullopt.
    if (!start.model->provider.empty()) provider = start.model->provider;
    auto switched = co_await fx::fx_set_model(*session, start.model->arg, provider, sink);
    if (!switched) {
      co_await end_failed_start(*child);
      co_return std::unexpected(switched.error());
    }
  }
  // Without a requested effort nothing is sent and fx keeps its own. After a switch the options fx
  // returns are applied again, this time with the requested effort.
  if (start.effort) {
    auto options = co_await fx::fx_set_effort(*session, *start.effort);
    if (options) {
      fx::apply_config_options(*session, *options, start.effort, sink);
    } else {
      co_await post_session_error(kFx, start.session_id, options.error(), agent.next_seq, sink);
    }
  }
  bool fast = start.fast;
  // Sent even when fast is false, so a resumed conversation that had it on is brought back to the
  // requested value. If fx refuses, the agent records what the session really has.
  if (auto set = co_await fx::fx_set_fast(*session, start.fast); !set) {
    co_await post_session_error(kFx, start.session_id, set.error(), agent.next_seq, sink);
    fast = fx::fx_fast(*session);
  }
  if (auto mode = co_await fx::fx_set_mode(*session, start.permission_mode); !mode) {
    co_await end_failed_start(*child);
    co_return std::unexpected(mode.error());
  }
  // Comes after the last step that can fail, so the reader never gets a session whose start is
  // then abandoned.
  slot->give(session);
  agent.link = FxLink{.session = session, .acp = std::make_shared<codex::RpcClient>(rpc)};
  agent.child = std::move(*child);
  agent.model = start.model ? start.model->id : std::string();
  agent.fast = fast;
  agent.permission_mode = start.permission_mode;
  agent.effort = start.effort;
  co_return agent;
}

// Accepts a null session and does nothing then. Otherwise the wait is bounded by kCloseTimeout and
// its outcome is ignored, since the input is closed either way.
asio::awaitable<void> close_fx_conversation(std::shared_ptr<fx::FxSession> session) {
  if (!session) co_return;
  codex::RpcClient rpc = session->rpc;
  nlohmann::json params = {{"sessionId", session->fx_session_id}};
  auto closed = co_await rpc.request(std::string("session/close"), std::move(params),
                                     std::chrono::nanoseconds(kCloseTimeout));
  (void)closed;
  rpc.close_input();
}

}  // namespace nolm::engine
