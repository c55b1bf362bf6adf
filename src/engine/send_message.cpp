/*
 * Carries one user message to its session. A send first passes a gate that counts it and holds it
 * back while a restart is pending, then its settings, model record and issues are worked out. New
 * sessions go to create_session; for an existing one the slot's lock is held while dead agents are
 * dropped, a restart is decided and the message starts a turn, joins the running one or is queued.
 * A send that had to start an agent then waits, with the slot free again, to learn whether that
 * agent lived.
 */
#include "engine/send_message.h"

#include "engine/opencode_session.h"

#include "base/log.h"
#include "base/unicode.h"
#include "bots/chat_followups.h"
#include "engine/folder_check.h"
#include "engine/harness_labels.h"
#include "engine/harness_models.h"
#include "engine/message_delivery.h"
#include "engine/send_internal.h"
#include "engine/session_switch.h"
#include "engine/turn_settings.h"
#include "events/event_sink.h"
#include "git/snapshots.h"
#include "harness/claude_code/models.h"
#include "harness/fx/controls.h"
#include "issues/prompt_issues.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "store/session_index.h"
#include "store/session_queries.h"
#include "store/session_updates.h"

namespace nolm::engine {

namespace {

using Kind = HarnessKind::Kind;

// How long a send waits for an agent it started to be heard from.
constexpr std::chrono::seconds kFirstWordsLimit{30};

bool is_kind(const HarnessKind& harness, std::initializer_list<Kind> kinds) {
  return std::ranges::find(kinds, harness.kind()) != kinds.end();
}

// Works out what is sent before any slot is locked. The stored entry wins over the request as a
// whole when the harnesses differ: a request for Codex into a session now on Grok takes Grok's
// stored model, effort, permission mode and speed, since a Codex model would mean nothing there.
// With equal harnesses the request's own settings stand.
asio::awaitable<Result<PreparedSend>> prepare(const SendRequest& request) {
  PreparedSend out;
  out.harness = request.harness;
  out.model = request.model;
  out.effort = request.effort;
  out.permission_mode = request.permission_mode;
  out.fast = request.fast;
  if (!request.is_new_session) {
    auto entry_or = co_await store::find_session(request.session_id);
    auto entry = CO_TRY(std::move(entry_or));
    if (entry && entry->harness != request.harness) {
      out.harness = entry->harness;
      out.model = entry->model;
      out.effort = entry->effort;
      out.permission_mode = entry->permission_mode;
      out.fast = entry->fast;
    }
  }
  // No model asked is no record, whatever the harness: a harness this
  // version does not know is then refused by the step that names it.
  if (!out.model.empty()) {
    auto record = co_await resolve_model(out.harness, out.model);
    out.record = CO_TRY(std::move(record));
  }
  if (out.record) out.effort = claude_code::effective_effort(*out.record, out.effort);
  const bool fast_harness =
      is_kind(out.harness, {Kind::ClaudeCode, Kind::Codex, Kind::Fx, Kind::Grok});
  // Fast needs a harness from the list and a model record that supports it. Without a record, fx
  // alone keeps it: Codex asked for fast with an empty model ends up with false, fx with true.
  out.fast = out.fast && fast_harness &&
             (out.record ? out.record->supports_fast : out.harness.kind() == Kind::Fx);
  auto issues = co_await issues::resolve_session_issues(request.prompt, request.issue_ids);
  out.text = std::move(issues.text);
  out.links = std::move(issues.links);
  out.listed = std::move(issues.listed);
  co_return out;
}

// Takes an agent whose process or output has ended out of the slot, once
// its reader has logged what was queued for it (waited for a few seconds at
// most).
asio::awaitable<void> drop_exited(SlotState& slot) {
  if (!slot.agent) co_return;
  bool ended = false;
  if (slot.agent->child) {
    auto status = slot.agent->child->try_wait();
    ended = status && *status;
  }
  // A child still alive, or none at all, leaves the question to the turn state. The guard ends
  // with this block, so the turn's lock is free before retire_agent runs.
  if (!ended) {
    auto guard = co_await slot.agent->turn->lock.lock();
    ended = slot.agent->turn->state.exited;
  }
  if (ended) (void)co_await retire_agent(std::move(*take_slot_agent(slot)), false);
}

// Clears the continuation the caller saw; false when the send must not go.
asio::awaitable<Result<bool>> consume_continue_at(const std::string& session_id,
                                                  const std::string& seen,
                                                  events::EventSink& sink) {
  // The whole read, change and save runs under the index lock, so of two sends that saw the same
  // continuation the second finds it cleared and gets false. The copy in `changed` outlives the
  // list, which is moved into the save.
  std::optional<records::SessionIndexItem> changed;
  bool go = false;
  {
    auto lock = co_await store::lock_index();
    if (!lock) co_return std::unexpected(lock.error());
    auto list_or = co_await store::load_sessions();
    auto list = CO_TRY(std::move(list_or));
    auto entry = std::ranges::find(list, session_id, &records::SessionIndexItem::session_id);
    // A continuation set to another time since the caller looked is left as it is, for the send
    // that belongs to it.
    if (entry == list.end() || entry->continue_at != seen) co_return false;
    // Decided before continue_off is reset below. A continuation switched off, or one in an
    // archived session, is still cleared and saved, but answers false.
    go = !entry->continue_off && !entry->archived;
    entry->continue_at.reset();
    entry->continue_off = false;
    changed = *entry;
    CO_TRY_VOID(co_await store::save_index(std::move(list)));
  }
  // Shown after the index lock is released, and not at all when the save failed.
  sink.emit("session_changed", records::write_session_index_item(records::as_value, *changed));
  co_return go;
}

// A copy of the turn's state, taken under its lock. The turn can move on as soon as the lock is
// released, so a running turn seen here may be over by the time the message is handed on.
struct TurnFlagsNow {
  bool running = false;
  bool busy = false;
  uint64_t open_tool_calls = 0;
  bool auth_failed = false;
  bool flushing = false;
};

asio::awaitable<TurnFlagsNow> read_turn(const RunningAgent& agent) {
  auto guard = co_await agent.turn->lock.lock();
  const auto& state = agent.turn->state;
  // Background tasks keep an agent busy after its turn has ended, so busy can be true while
  // running is false.
  co_return TurnFlagsNow{.running = state.running,
                         .busy = state.running || !state.background_tasks.empty(),
                         .open_tool_calls = state.open_tool_calls,
                         .auth_failed = state.auth_failed,
                         .flushing = state.flushing};
}

// Null for an agent of any other link, which lets callers use the result as the test for fx.
fx::FxSession* fx_session(const RunningAgent& agent) {
  const auto* fx = std::get_if<FxLink>(&agent.link);
  return fx ? fx->session.get() : nullptr;
}

// What fx is to take with a message: the model as fx names it.
fx::FxSettings fx_settings_of(const PreparedSend& prepared) {
  fx::FxSettings settings{.model = std::nullopt,
                          .fast = prepared.fast,
                          .permission_mode = prepared.permission_mode,
                          .effort = prepared.effort};
  // With no record the model stays unset in the settings, rather than being sent as an empty name.
  if (prepared.record) {
    settings.model = fx::FxModelChoice{.id = prepared.record->arg, .provider = std::nullopt};
    if (!prepared.record->provider.empty()) settings.model->provider = prepared.record->provider;
  }
  return settings;
}

// Whether the agent must be replaced before it can take this message. The order matters: a running
// turn is not cut, a failed sign-in restarts even over background tasks, and after that background
// tasks protect the agent. Then come the settings that are met by a restart: a changed effort
// replaces an idle Claude Code agent, but not an idle Codex one.
bool needs_restart(const RunningAgent& agent, const PreparedSend& prepared,
                   const TurnFlagsNow& turn, bool compact) {
  if (turn.running) return false;
  if (turn.auth_failed) return true;
  if (turn.busy) return false;
  const bool unknown = agent.harness.is_unknown();
  if (agent.effort != prepared.effort && (agent.harness.kind() == Kind::ClaudeCode || unknown)) {
    return true;
  }
  if (unknown && agent.model != prepared.model) return true;
  if (agent.permission_mode != prepared.permission_mode &&
      (is_kind(agent.harness, {Kind::Pi, Kind::Grok, Kind::OpenCode}) || unknown)) {
    return true;
  }
  const fx::FxSession* fx = fx_session(agent);
  // Works both ways: an fx started to compact is replaced for an ordinary message, and an ordinary
  // fx for a compact request.
  return fx && fx->started_to_compact != compact;
}

// The snapshot is taken before the agent gets the message, so the agent's edits for this turn fall
// after it. When none can be taken the turn starts all the same, without a baseline.
asio::awaitable<SendAnswer<SendOutcome>> start_turn_on(
    const SendRequest& request, const PreparedSend& prepared, RunningAgent& agent,
    const std::string& folder, const std::vector<records::IssueRef>& issues) {
  auto baseline = co_await turn_baseline(folder);
  TurnMessage message = turn_message(request, prepared, std::move(baseline));
  auto began = co_await begin_agent_turn(agent, std::move(message), *request.sink);
  if (!began) co_return std::unexpected(prompt_not_handed(began.error()));
  co_return Sent{.issues = issues, .queued = std::nullopt};
}

// Picks the road for a message to an agent that stays. An idle agent starts a turn; a running one
// is steered, flushed into or queued for, depending on its harness. The caller holds the slot's
// lock, so the agent cannot be taken out meanwhile.
asio::awaitable<SendAnswer<SendOutcome>> deliver_to_live(const SendRequest& request,
                                                         const PreparedSend& prepared,
                                                         RunningAgent& agent,
                                                         const std::string& folder,
                                                         std::vector<records::IssueRef> issues) {
  events::EventSink& sink = *request.sink;
  auto turn = co_await read_turn(agent);
  // An idle agent takes new settings at once whatever its harness. In a running turn the listed
  // harnesses do too; for the others, such as fx, the switch is not made at this point.
  const bool settings_now = !turn.running || is_kind(agent.harness, {Kind::ClaudeCode, Kind::Pi,
                                                                     Kind::Grok, Kind::OpenCode});
  if (settings_now) {
    CO_TRY_VOID(co_await apply_session_switch(agent, request.session_id, prepared.model,
                                              prepared.record, sink, prepared.effort,
                                              prepared.permission_mode, prepared.fast));
  }
  if (!turn.running && turn.flushing) {
    // The last turn's queue is being handed on: this message goes behind it.
    TurnMessage message = turn_message(request, prepared, std::nullopt);
    // An empty answer means the message was not queued, and the send goes on to start a turn
    // itself.
    auto queued = co_await queue_if_turn_running(agent, std::move(message), sink);
    if (queued) co_return Sent{.issues = issues, .queued = std::move(*queued)};
  }
  if (!turn.running) co_return co_await start_turn_on(request, prepared, agent, folder, issues);
  if (is_kind(agent.harness, {Kind::Pi, Kind::Grok}) || opencode_steers(agent.link)) {
    TurnMessage message = turn_message(request, prepared, std::nullopt);
    CO_TRY_VOID(co_await steer_turn(agent, std::move(message), sink));
    co_return Sent{.issues = issues, .queued = std::nullopt};
  }
  // With a tool call open the message is handed into the running turn. With none open, Claude Code
  // and Codex go on to the queue below.
  if (is_kind(agent.harness, {Kind::ClaudeCode, Kind::Codex}) && turn.open_tool_calls > 0) {
    TurnMessage message = turn_message(request, prepared, std::nullopt);
    auto flushed = co_await enqueue_and_flush(agent, std::move(message), sink);
    if (!flushed) co_return std::unexpected(prompt_not_handed(flushed.error()));
    co_return Sent{.issues = issues, .queued = std::nullopt};
  }
  // An OpenCode that announced no steering queues like fx.
  fx::FxSession* fx = fx_session(agent);
  // Stored before the message is queued, so the settings are already there if the turn ends and
  // the queue is handed on at once.
  if (fx && !settings_now) fx::fx_store_deferred(*fx, fx_settings_of(prepared));
  TurnMessage message = turn_message(request, prepared, std::nullopt);
  auto queued = co_await queue_if_turn_running(agent, std::move(message), sink);
  if (queued) co_return Sent{.issues = issues, .queued = std::move(*queued)};
  // The turn ended between read_turn and the queueing, so nothing is queued to carry the deferred
  // settings. They are taken back and applied directly, before the turn that needs them starts.
  if (fx && !settings_now) {
    (void)fx::fx_take_deferred(*fx);
    CO_TRY_VOID(co_await apply_session_switch(agent, request.session_id, prepared.model,
                                              prepared.record, sink, prepared.effort,
                                              prepared.permission_mode, prepared.fast));
  }
  co_return co_await start_turn_on(request, prepared, agent, folder, issues);
}

// Runs under the slot's lock, so sends to one session go one at a time, apart from the compaction
// wait. `started` is filled when this send has to start an agent and stays empty when a live one
// takes the message.
asio::awaitable<SendAnswer<SendOutcome>> send_to_existing(const SendRequest& request,
                                                          const PreparedSend& prepared,
                                                          TurnCell& started) {
  events::EventSink& sink = *request.sink;
  auto slot = co_await live_slot(request.session_id);
  auto guard = co_await slot->lock.lock();
  if (slot->deleted) co_return std::unexpected("unknown session " + request.session_id);
  co_await drop_exited(*slot);
  const bool compact = prepared.harness.kind() == Kind::Fx &&
                       fx::is_fx_compact_request(prepared.text, !request.attachment_paths.empty());
  // A message waits for a running compaction run, at most ten minutes.
  for (int round = 0; round < 600 && !compact && slot->agent; ++round) {
    const fx::FxSession* fx = fx_session(*slot->agent);
    if (!fx || !fx->started_to_compact || !(co_await read_turn(*slot->agent)).running) break;
    // The lock is let go while sleeping so that others can reach the slot. Anything may have
    // happened to it by then, hence the deleted and exited checks are repeated after relocking.
    // After 600 rounds the message goes on even if the compaction still runs.
    guard.unlock();
    co_await runtime::sleep_for(std::chrono::seconds(1));
    guard = co_await slot->lock.lock();
    if (slot->deleted) co_return std::unexpected("unknown session " + request.session_id);
    co_await drop_exited(*slot);
  }

  if (request.continue_at) {
    auto go_or = co_await consume_continue_at(request.session_id, *request.continue_at, sink);
    auto go = CO_TRY(std::move(go_or));
    // A continuation that must not go is no failure: the answer is an empty Sent and no message
    // leaves.
    if (!go) co_return Sent{};
  }
  auto entry = co_await store::find_session(request.session_id);
  if (!entry) co_return std::unexpected(entry.error());
  // prepare read the entry before the slot was locked, so the session may have changed harness
  // since. The prepared model and settings would then belong to the wrong one.
  if (*entry && (*entry)->harness != prepared.harness) {
    co_return std::unexpected("This task just moved to " + harness_label((*entry)->harness) +
                              ". Send again.");
  }
  // Holds a value exactly when the slot holds an agent, which is why the uses below test the agent
  // first.
  std::optional<TurnFlagsNow> turn;
  if (slot->agent) turn = co_await read_turn(*slot->agent);
  if (slot->agent && !turn->running && *entry) (void)co_await bots::hand_over_note(**entry);
  if (compact && turn && turn->busy) {
    co_return std::unexpected(std::string(fx::kCompactBusy));
  }
  // Taking the agent leaves the slot empty, so the send goes on to start a new agent further down.
  if (slot->agent && needs_restart(*slot->agent, prepared, *turn, compact)) {
    CO_TRY_VOID(co_await retire_agent(std::move(*take_slot_agent(*slot)), false));
  }
  if (prepared.harness.kind() == Kind::Fx) {
    // Written for every fx send that gets here, with false too, so a mark from an earlier compact
    // request does not linger. It is true when a compact request finds no agent left in the slot.
    fx::mark_compact_spawn(request.session_id, compact && !slot->agent);
  }

  // Read again because the steps above can wait a while, and the slot's lock does not keep the
  // index from changing.
  entry = co_await store::find_session(request.session_id);
  if (!entry) co_return std::unexpected(entry.error());
  const std::string folder = *entry ? (**entry).cwd : request.project_path;
  // Not a conditional expression of two co_awaits: g++ 12 frees its result twice.
  Result<> checked;
  // For a fork with a named worktree the project folder is checked instead of the session's own
  // cwd.
  if (*entry && (**entry).fork_from && (**entry).worktree_name) {
    checked = co_await require_folder((**entry).project_path, "The project folder");
  } else {
    checked = co_await require_folder(folder, "This session's folder");
  }
  if (!checked) co_return std::unexpected(checked.error());

  std::vector<records::IssueRef> issues =
      *entry ? (**entry).issues : std::vector<records::IssueRef>{};
  // A link that cannot be stored does not stop the message. `issues` keeps the last list that was
  // stored: if the second of three links fails, it ends as the list answered for the third.
  for (const auto& link : prepared.links) {
    auto added = co_await store::add_session_issues(request.session_id, link);
    if (added) {
      issues = std::move(*added);
    } else {
      log_line("[issue link err] " + log_safe(added.error()));
    }
  }
  if (!slot->agent) {
    co_return co_await start_agent_for_message(request, prepared, *entry, folder, std::move(issues),
                                               *slot, started);
  }
  RunningAgent& agent = *slot->agent;
  // Settings fx reports as applied since the last look are copied into the agent, so later
  // comparisons start from what fx really runs with. Fields left unset keep their value.
  if (auto* fx = fx_session(agent)) {
    if (auto applied = fx::fx_take_applied(*fx)) {
      if (applied->model) agent.model = *applied->model;
      if (applied->fast) agent.fast = *applied->fast;
      if (applied->permission_mode) agent.permission_mode = *applied->permission_mode;
      if (applied->effort) agent.effort = *applied->effort;
    }
  }
  // The index and the agent disagree about the model, so the agent's name for it is forgotten
  // rather than taken as current.
  if (agent.harness.kind() == Kind::ClaudeCode && *entry && agent.model != (**entry).model) {
    agent.model.clear();
  }
  // Recorded before delivery; if this fails, the send ends here with the message not handed over.
  CO_TRY_VOID(co_await record_turn_settings(request.session_id, prepared.model, prepared.effort,
                                            prepared.permission_mode, prepared.fast, sink));
  co_return co_await deliver_to_live(request, prepared, agent, folder, std::move(issues));
}

}  // namespace

SendGate::~SendGate() {
  if (held_) sends_in_flight().fetch_sub(1);
}

// Counts the new gate in its own right: with one send in flight the count goes to 2, and falls to
// 0 only after both gates are gone. A pending restart is not looked at, as the gate held here
// already counts.
SendGate SendGate::another() const {
  SendGate gate;
  if (held_) {
    sends_in_flight().fetch_add(1);
    gate.held_ = true;
  }
  return gate;
}

asio::awaitable<SendGate> enter_send_gate() {
  while (true) {
    // Counted first and checked second. The other way round, a restart could become pending
    // between the check and the count and miss this send. The count is taken back while waiting,
    // so a send held here does not keep it above zero.
    sends_in_flight().fetch_add(1);
    if (!restart_pending().load()) break;
    sends_in_flight().fetch_sub(1);
    co_await runtime::sleep_for(std::chrono::milliseconds(50));
  }
  SendGate gate;
  gate.held_ = true;
  co_return gate;
}

// Carries the issues the user picked, not the links kept by the session. Messages that join or
// queue behind a turn pass no baseline; the one that starts a turn on a live agent passes its
// snapshot.
TurnMessage turn_message(const SendRequest& request, const PreparedSend& prepared,
                         std::optional<std::string> baseline) {
  TurnMessage message;
  message.text = prepared.text;
  message.attachments = request.attachment_paths;
  message.issues = prepared.listed;
  message.baseline = std::move(baseline);
  message.from = request.from;
  message.sent_from = request.sent_from;
  return message;
}

asio::awaitable<std::optional<std::string>> turn_baseline(std::string folder) {
  co_return co_await git::snapshot_worktree(folder);
}

asio::awaitable<SendAnswer<SendOutcome>> send_message(SendRequest request) {
  // Lives until the coroutine ends, so the send also counts as in flight while it waits for a new
  // agent's first words.
  auto gate = co_await enter_send_gate();
  // Later steps dereference the sink without a test, so it must be set before them.
  if (!request.sink) request.sink = &events::EventSink::global();
  // The id names the session's log, attachments and worktree files.
  CO_TRY_VOID(store::check_safe_id(request.session_id));
  auto prepared_or = co_await prepare(request);
  auto prepared = CO_TRY(std::move(prepared_or));
  if (request.is_new_session) co_return co_await create_session(request, prepared);
  TurnCell started;
  auto sent = co_await send_to_existing(request, prepared, started);
  // `started` is empty when a live agent took the message, and then there is nothing to wait for.
  if (!sent || !started) co_return sent;
  // A started agent that ends before saying anything (a refused flag, a
  // missing sign-in) fails the send that started it, with its reason.
  if (auto ended = co_await ended_unheard(started, kFirstWordsLimit)) {
    co_return std::unexpected(std::move(*ended));
  }
  co_return sent;
}

}  // namespace nolm::engine
