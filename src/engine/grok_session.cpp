/*
 * Starts a grok child process, opens its conversation over JSON-RPC and sends it prompts, cancels
 * and setting switches afterwards. start_grok spawns the process and a detached output reader,
 * then runs the opening, whose answers come through that reader. The two share an AgentHandover
 * and a context window value, both filled in after the opening succeeds. The remaining functions
 * work on the GrokLink made at the start and first get the agent out of it with grok_of, which
 * turns an empty link into an error.
 */
#include "engine/grok_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "base/require.h"
#include "bots/agent_instructions.h"
#include "engine/agent_events.h"
#include "engine/agent_exit.h"
#include "engine/agent_start.h"
#include "engine/loop_hooks.h"
#include "events/event_sink.h"
#include "harness/agent_lookup.h"
#include "harness/grok/models.h"
#include "harness/grok/output.h"
#include "harness/tool_command.h"
#include "shared/endpoint.h"
#include "store/secret_masking.h"
#include "store/session_events.h"
#include "store/session_log.h"
#include "store/session_updates.h"

namespace nolm::engine {

namespace {

const HarnessKind kGrok = HarnessKind::Kind::Grok;

// Runs detached beyond start_grok, so the sink, its one reference, has to outlive it. The context
// is shared with the hooks, which are set before reading begins.
asio::awaitable<void> read_output(AgentContext agent, runtime::PipeReader output,
                                  grok::GrokOutput out,
                                  std::shared_ptr<std::atomic<bool>> reader_done,
                                  events::EventSink& sink) {
  auto context = std::make_shared<AgentContext>(std::move(agent));
  events::EventSink* events = &sink;
  set_loop_hooks(out.hooks, context, sink);
  // Cards are numbered in the session's order and shown, never logged.
  out.hooks.show = [context, events](records::AgentEvent event) -> asio::awaitable<void> {
    // Masking comes first, since the event goes straight on to the sink.
    store::mask_known_secrets(event);
    co_await show_unlogged(context->next_seq, std::move(event), *events);
  };
  out.hooks.title = [context, events](std::string title) -> asio::awaitable<void> {
    // The result has two layers: an error means the write failed and is logged, while a stored
    // false means no title was changed. Only a stored true is announced as "session_title".
    auto stored = co_await store::set_session_title(context->session_id, title);
    if (!stored) {
      log_line("[grok title write err] " + log_safe(stored.error()));
      co_return;
    }
    // An unknown session or a title the user locked: nothing to show.
    if (!*stored) co_return;
    auto value = store::session_title_to_value({context->session_id, std::move(title), false});
    store::emit_converted(*events, "session_title", std::move(value), "[grok title emit err] ");
  };
  co_await grok::read_grok_output(std::move(out), std::move(output));
  // Set before the reaping, so that code reached from reap_ended_agent already finds the reader
  // done.
  reader_done->store(true);
  co_await reap_ended_agent(context->session_id, context->turn);
}

// The returned pointer owns nothing. The agent lives as long as the link's shared_ptr, so the link
// has to stay alive across the awaits of the callers.
Result<const grok::GrokAgent*> grok_of(const GrokLink& link) {
  if (!link.agent)
    return std::unexpected(std::string("this control is not wired for this harness"));
  return link.agent.get();
}

// Keeps the order of the images. One without a media type is sent as "image/png".
std::vector<grok::PromptImage> prompt_images(const std::vector<AttachedImage>& images) {
  std::vector<grok::PromptImage> out;
  for (const auto& image : images)
    out.push_back({image.media_type.empty() ? "image/png" : image.media_type, image.data});
  return out;
}

}  // namespace

// Model, effort and fast go in as command line arguments and the permission mode with the opening,
// so no switches are needed once the conversation is open.
asio::awaitable<Result<RunningAgent>> start_grok(const AgentStart& start) {
  // Taken before the process is spawned, so a failure here leaves nothing to stop.
  auto started_counter = co_await start_counter(start);
  SharedCounter counter = CO_TRY(std::move(started_counter));
  auto program = co_await harness::resolve_agent(kGrok);
  runtime::Command command = harness::tool_command(program);
  // Replaces the whole environment, so grok_command_env and the set calls have to come after it.
  command.env = runtime::Environment::current();
  harness::grok_command_env(command, program);
  if (auto endpoint = shared::endpoint_path()) command.env.set("NOLM_ENDPOINT", endpoint->string());
  for (auto& arg : co_await grok::grok_arguments(start.model, start.effort, start.fast))
    command.argv.push_back(std::move(arg));
  command.cwd = start.cwd;
  command.env.set("NOLM_SESSION_ID", start.session_id);
  command.env.set("GROK_FOLDER_TRUST", "0");
  auto executor = co_await asio::this_coro::executor;
  auto spawned_or = co_await spawn_agent_process(std::move(command), "grok");
  auto spawned = CO_TRY(std::move(spawned_or));
  // Kept in this frame until the opening succeeds, because the failure path hands it to
  // end_failed_start.
  auto child = std::optional<runtime::ChildProcess>(std::move(spawned.child));
  auto output = std::optional<runtime::PipeReader>(std::move(spawned.output));
  auto errors = std::optional<runtime::PipeReader>(std::move(spawned.errors));
  auto rpc = codex::RpcClient::start(executor, std::move(spawned.input));
  // One agent object serves both sides: the link shares it and the handover is given a reference
  // to it later.
  auto agent_handle = std::make_shared<grok::GrokAgent>(grok::GrokAgent{start.session_id, rpc});
  GrokLink link;
  link.acp = std::make_shared<codex::RpcClient>(rpc);
  link.agent = agent_handle;
  RunningAgent agent = new_running_agent(start.harness, start.session_id, std::move(link), 0);
  agent.next_seq = counter;
  agent.kill = std::make_shared<AgentKill>(child->pid());
  agent.reader_done = std::make_shared<std::atomic<bool>>(false);
  agent.model = start.model ? start.model->id : std::string();
  agent.fast = start.fast;
  agent.permission_mode = start.permission_mode;
  agent.effort = start.effort;

  auto handover = std::make_shared<grok::AgentHandover>();
  // Starts at the default, because the reader already holds it while the real size is known only
  // from the opening's answer.
  auto context_window = std::make_shared<std::atomic<uint64_t>>(grok::kDefaultContextWindow);
  grok::GrokOutput out{.session_id = start.session_id,
                       .cwd = start.folder,
                       .client = rpc,
                       .pending = agent.pending,
                       // handle_agent_event numbers every event in the session's order.
                       .seq = std::make_shared<std::atomic<uint64_t>>(0),
                       .context_window = context_window,
                       .handover = handover,
                       .hooks = {}};
  events::EventSink& sink = start.sink ? *start.sink : events::EventSink::global();
  // Spawned before open_grok_session, which waits for answers that only this reader takes from
  // grok's output.
  asio::co_spawn(
      executor,
      read_output(agent_context(agent, start.folder), std::move(*output),  // trivial-capture
                  std::move(out), agent.reader_done, sink),
      asio::detached);
  asio::co_spawn(executor, grok::read_grok_stderr(std::move(*errors), agent.turn->stderr_tail),
                 asio::detached);

  // Until the agent is handed over, the reader records no update; a failed
  // start lets it know that none will come.
  struct CloseUnlessGiven {
    // The destructor runs on each way out from here, also on success, where it follows
    // handover->give.
    std::shared_ptr<grok::AgentHandover> handover;
    ~CloseUnlessGiven() { handover->close(); }
  } close_unless_given{handover};
  // The two callbacks set below copy the id and folder instead of referring to start. They are
  // coroutines that read their captures from the closure, so the opening has to stay alive while
  // they run.
  grok::GrokOpening opening{.session_id = start.session_id,
                            .cwd = start.folder,
                            .mode = start.permission_mode,
                            .new_conversation = start.fresh,
                            .fork_from = start.fork_from};
  // A bot's brief joins the rules, and its folder is brought up to date.
  opening.rules = [id = start.session_id, folder = start.folder](
                      std::string base) -> asio::awaitable<Result<std::string>> {
    const records::HarnessKind grok = records::HarnessKind::Kind::Grok;
    std::string text = co_await bots::write_agent_instructions(grok, std::move(base), id, folder);
    co_return text;
  };
  opening.prepare_folder = [folder = start.folder]() -> asio::awaitable<void> {
    co_await bots::prepare_bot_folder(folder);
  };
  auto opened = co_await grok::open_grok_session(rpc, std::move(opening));
  if (!opened) {
    co_await end_failed_start(*child);
    co_return std::unexpected(opened.error());
  }
  // Stored before the handover, so the real window size is in place when the reader begins to
  // record updates.
  context_window->store(grok::grok_context_window(*opened));
  handover->give(*agent_handle);
  // Moved only now, as nothing after this point can fail and need the process here.
  agent.child = std::move(*child);
  co_return agent;
}

// request_failed tells a failed interjection from the other errors: it stays false when the link
// is empty or when an ordinary prompt fails, and becomes true only when the steering request
// itself fails.
asio::awaitable<FaultResult<>> deliver_grok(const GrokLink& link, const std::string& text,
                                            const std::vector<AttachedImage>& images, bool steer,
                                            bool& request_failed) {
  request_failed = false;
  auto agent = CO_TRY(grok_of(link));
  // grok_send_prompt is not awaited, so an ordinary prompt does not suspend this coroutine; only
  // the interjection below waits.
  if (!steer) co_return grok::grok_send_prompt(*agent, text, prompt_images(images));
  auto sent = co_await grok::grok_interject(*agent, text, prompt_images(images));
  if (!sent) request_failed = true;
  co_return sent;
}

// Also sends without waiting, so success says nothing about the turn having ended.
Result<> interrupt_grok(const GrokLink& link) {
  auto agent = grok_of(link);
  if (!agent) return std::unexpected(agent.error());
  return codex::send_session_cancel((*agent)->session_id, (*agent)->rpc);
}

asio::awaitable<Result<>> switch_grok_model(const GrokLink& link, const harness::ModelOption& model,
                                            bool fast) {
  auto agent = CO_TRY(grok_of(link));
  co_return co_await grok::grok_set_model(*agent, model, fast);
}

asio::awaitable<Result<>> switch_grok_fast(const GrokLink& link, const std::string& model_id,
                                           bool fast) {
  // The lookup precedes the link check, so an id that grok does not list is reported first, even
  // on an empty link.
  auto listed = co_await grok::grok_model_entry(model_id);
  auto model =
      CO_TRY(require_value(std::move(listed), "this session's model is not one grok lists"));
  auto agent = CO_TRY(grok_of(link));
  co_return co_await grok::grok_set_model(*agent, model, fast);
}

asio::awaitable<Result<>> switch_grok_effort(const GrokLink& link, const std::string& model_id,
                                             records::Effort effort) {
  // The entry may be absent and is passed on as it is; grok_effort_refusal decides whether that
  // matters. A refusal is returned before anything is sent to grok.
  auto model = co_await grok::grok_model_entry(model_id);
  if (auto refused = grok::grok_effort_refusal(model, effort))
    co_return std::unexpected(std::move(*refused));
  auto agent = CO_TRY(grok_of(link));
  co_return co_await grok::set_grok_effort(*agent, model, effort);
}

}  // namespace nolm::engine
