#include "dispatch/session_bodies.h"

#include <filesystem>

#include "analytics/call_counts.h"
#include "analytics/usage_record.h"
#include "base/unicode.h"
#include "bots/bot_sessions.h"
#include "commands/session_commands.h"
#include "dispatch/args.h"
#include "dispatch/bind.h"
#include "dispatch/stand_ins.h"
#include "engine/fork.h"
#include "engine/harness_switch.h"
#include "engine/interrupt.h"
#include "engine/live_sessions.h"
#include "engine/permission_answers.h"
#include "engine/queue.h"
#include "engine/send_message.h"
#include "engine/sent_from.h"
#include "engine/stop_delete.h"
#include "engine/turn_state.h"
#include "engine/worktree_removal.h"
#include "events/event_sink.h"
#include "git/git_json.h"
#include "git/worktrees.h"
#include "harness/claude_code/control.h"
#include "records/session_detail.h"
#include "records/session_index_item.h"
#include "store/session_events.h"
#include "store/session_families.h"
#include "store/session_index.h"
#include "store/session_queries.h"
#include "store/session_updates.h"

namespace nolm::dispatch {

namespace {

using records::SessionIndexItem;
using records::SessionStatus;

using engine::SendResult;

bool known_harness(const records::HarnessKind& harness) {
  return harness.kind() != records::HarnessKind::Kind::Unknown;
}

void emit_changed(events::EventSink& sink, const SessionIndexItem& item) {
  sink.emit("session_changed", records::session_index_item_to_value(item));
}

records::SessionDetail view_of(SessionIndexItem entry, std::vector<records::AgentEvent> events) {
  records::SessionDetail view;
  view.item = std::move(entry);
  view.events = std::move(events);
  return view;
}

asio::awaitable<Result<SendResult>> send_msg_body(SendMsgArgs a, events::EventSink& sink) {
  if (!known_harness(a.harness)) co_return std::unexpected(std::string("invalid harness"));
  // A client that counts its own activity has recorded the day already.
  if (!analytics::call_counts()) analytics::record_usage(analytics::UsageEvent{"active_day", "{}"});
  engine::SendRequest r;
  r.harness = std::move(a.harness);
  r.model = std::move(a.model);
  r.effort = a.effort;
  r.permission_mode = a.permission_mode;
  r.fast = a.fast;
  r.use_worktree = a.use_worktree;
  r.is_new_session = a.is_new_session;
  r.session_id = std::move(a.session_id);
  r.prompt = std::move(a.prompt);
  r.attachment_paths = std::move(a.attachment_paths);
  r.issue_ids = a.issue_ids.value_or(std::vector<std::string>{});
  r.project_path = std::move(a.cwd);
  r.branch = std::move(a.branch);
  r.worktree_name = std::move(a.worktree_name);
  // The base is taken as a branch, tag or commit; without a new session it
  // is ignored.
  if (a.is_new_session && a.base_ref) r.worktree_start = engine::BaseStart{std::move(*a.base_ref)};
  if (a.device) {
    std::optional<std::string_view> at;
    if (a.sent_at) at = *a.sent_at;
    r.sent_from = engine::sent_from_label(*a.device, at, engine::local_today());
  }
  r.sink = &sink;
  auto sent = co_await engine::send_message(std::move(r));
  if (!sent) co_return std::unexpected(sent.error());
  SendResult result;
  if (auto* created = std::get_if<engine::Created>(&*sent)) {
    sink.emit("session_created", records::session_index_item_to_value(created->entry));
    result.issues = std::move(created->issues);
    result.snapshot = view_of(std::move(created->entry), std::move(created->events));
  } else {
    auto& queued = std::get<engine::Sent>(*sent);
    result.issues = std::move(queued.issues);
    result.queued = std::move(queued.queued);
  }
  co_return result;
}

asio::awaitable<Result<std::optional<SessionIndexItem>>> start_pr_session_body(
    StartPrSessionArgs a, events::EventSink& sink) {
  if (!known_harness(a.harness)) co_return std::unexpected(std::string("invalid harness"));
  if (a.bot) co_return std::unexpected(not_available("bots are"));
  // A client that counts its own activity has recorded the day already.
  if (!analytics::call_counts()) analytics::record_usage(analytics::UsageEvent{"active_day", "{}"});
  engine::SendRequest r;
  r.harness = std::move(a.harness);
  r.model = std::move(a.model);
  r.effort = a.effort;
  r.permission_mode = a.permission_mode;
  r.fast = a.fast;
  r.use_worktree = true;
  r.is_new_session = true;
  r.session_id = std::move(a.session_id);
  r.prompt = std::move(a.prompt);
  r.project_path = std::move(a.cwd);
  r.worktree_start = engine::PullRequestStart{std::move(a.pr_head)};
  r.sink = &sink;
  auto sent = co_await engine::send_message(std::move(r));
  if (!sent) co_return std::unexpected(sent.error());
  auto* created = std::get_if<engine::Created>(&*sent);
  if (!created)
    co_return std::unexpected(std::string("the session started but returned no index entry"));
  sink.emit("session_created", records::session_index_item_to_value(created->entry));
  co_return std::move(created->entry);
}

asio::awaitable<Result<records::SessionDetail>> fork_session_body(ForkSessionArgs a,
                                                                  events::EventSink& sink) {
  auto forked =
      co_await engine::fork_session(std::move(a.session_id), std::move(a.fork_id), a.worktree);
  if (!forked) co_return std::unexpected(forked.error());
  sink.emit("session_created", records::session_index_item_to_value(forked->item));
  analytics::track_feature_used("fork");
  co_return view_of(std::move(forked->item), std::move(forked->events));
}

asio::awaitable<Result<>> switch_agent_body(SwitchAgentArgs a, events::EventSink& sink) {
  if (!known_harness(a.harness)) co_return std::unexpected(std::string("invalid harness"));
  auto switched = co_await engine::switch_harness(std::move(a.session_id), std::move(a.harness),
                                                  std::move(a.model), a.effort, a.permission_mode,
                                                  a.fast, sink);
  if (!switched) co_return std::unexpected(switched.error());
  co_return Result<>{};
}

asio::awaitable<Result<>> interrupt_session_body(SessionIdArgs a, events::EventSink& sink) {
  co_return co_await engine::interrupt_session(std::move(a.session_id), sink);
}

// Null when no agent runs or nothing visible waits.
asio::awaitable<std::optional<engine::QueuedMessage>> cancel_queued_body(SessionIdArgs a,
                                                                         events::EventSink& sink) {
  auto slot = co_await engine::live_session(a.session_id);
  engine::QueueCell queue;
  if (slot) {
    auto guard = co_await (*slot)->lock.lock();
    if ((*slot)->agent) queue = (*slot)->agent->queue;
  }
  if (!queue) co_return std::nullopt;
  co_return co_await engine::take_back_last_visible(std::move(a.session_id), std::move(queue),
                                                    sink);
}

// Claude Code's own control; the other agents have none.
asio::awaitable<Result<>> stop_task_body(SessionTaskArgs a) {
  engine::LiveSession slot = co_await engine::live_slot(a.session_id);
  auto guard = co_await engine::lock_slot_or_kill(*slot);
  auto running = engine::require_running_session(slot->agent, a.session_id);
  if (!running) co_return std::unexpected(running.error());
  auto writer = engine::require_harness_control((*running)->link);
  if (!writer) co_return std::unexpected(writer.error());
  std::string line =
      claude_code::control_envelope(claude_code::control::StopTask{std::move(a.task_id)}).line;
  co_return co_await engine::write_or_kill(*slot, *writer, std::move(line));
}

asio::awaitable<Result<>> answer_questions_body(AnswerQuestionsArgs a, events::EventSink& sink) {
  co_return co_await engine::answer_questions(std::move(a.session_id), std::move(a.request_id),
                                              std::move(a.answers), sink);
}
asio::awaitable<Result<>> respond_permission_body(RespondPermissionArgs a,
                                                  events::EventSink& sink) {
  co_return co_await engine::respond_permission(std::move(a.session_id), std::move(a.request_id),
                                                std::move(a.option_id), sink);
}

// Yes when the session is in the index and a bot owns it.
asio::awaitable<Result<bool>> keeps_children(std::string session_id) {
  auto found = co_await store::find_session(std::move(session_id));
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return false;
  co_return co_await bots::bot_for_session(std::move(**found));
}
asio::awaitable<Result<bool>> session_keeps_children_body(SessionIdArgs a) {
  co_return co_await keeps_children(std::move(a.session_id));
}

// The engine emits "session_deleted" with {"sessionId"}.
asio::awaitable<Result<bool>> delete_session_body(SessionIdArgs a, events::EventSink& sink) {
  auto keeps = co_await keeps_children(a.session_id);
  if (!keeps) co_return std::unexpected(keeps.error());
  co_return co_await engine::delete_session(std::move(a.session_id), !*keeps, sink);
}

// Stores the new status and tells the interfaces: "session_changed" as well
// when it becomes completed.
asio::awaitable<Result<>> store_read_mark(const std::string& session_id, SessionStatus to,
                                          events::EventSink& sink) {
  auto stored = co_await store::set_session_status(session_id, to);
  if (!stored) co_return std::unexpected(stored.error());
  if (*stored && to == SessionStatus::Completed) emit_changed(sink, **stored);
  store::SessionStatusPayload payload{session_id, to, std::nullopt};
  if (*stored) payload.modified = (*stored)->modified;
  store::emit_session_status(sink, payload);
  co_return Result<>{};
}

// read moves completed to idle, unread idle to completed; a running turn is
// never touched. Null when nothing changed.
asio::awaitable<Result<std::optional<SessionStatus>>> mark_session_read_body(
    MarkSessionReadArgs a, events::EventSink& sink) {
  const SessionStatus from = a.read ? SessionStatus::Completed : SessionStatus::Idle;
  const SessionStatus to = a.read ? SessionStatus::Idle : SessionStatus::Completed;
  auto slot = co_await engine::live_session(a.session_id);
  engine::TurnCell turn;
  if (slot) {
    auto guard = co_await (*slot)->lock.lock();
    if ((*slot)->agent) turn = (*slot)->agent->turn;
  }
  if (turn) {
    // Stored under the turn's lock, so a turn that begins meanwhile stores
    // its own status after this one.
    auto turn_guard = co_await turn->lock.lock();
    if (turn->state.status != from) co_return std::nullopt;
    turn->state.status = to;
    auto stored = co_await store_read_mark(a.session_id, to, sink);
    if (!stored) co_return std::unexpected(stored.error());
    co_return to;
  }
  auto found = co_await store::find_session(a.session_id);
  if (!found) co_return std::unexpected(found.error());
  if (!*found || (*found)->status != from) co_return std::nullopt;
  auto stored = co_await store_read_mark(a.session_id, to, sink);
  if (!stored) co_return std::unexpected(stored.error());
  co_return to;
}

asio::awaitable<Result<std::optional<SessionIndexItem>>> detach_session_body(
    SessionIdArgs a, events::EventSink& sink) {
  auto detached = co_await store::detach_session(std::move(a.session_id));
  if (!detached) co_return std::unexpected(detached.error());
  if (*detached) emit_changed(sink, **detached);
  co_return std::move(*detached);
}

asio::awaitable<Result<std::optional<SessionIndexItem>>> remove_session_worktree_body(
    SessionIdArgs a) {
  auto removed = co_await engine::remove_session_worktree(std::move(a.session_id));
  if (!removed) co_return std::unexpected(removed.error());
  co_return std::move(*removed);
}

// A session without a worktree, or an unknown one, has nothing to lose.
asio::awaitable<Result<git::WorktreeDisposition>> worktree_disposition_body(SessionIdArgs a) {
  auto found = co_await store::find_session(std::move(a.session_id));
  if (!found) co_return std::unexpected(found.error());
  if (!*found || !(*found)->worktree_name || (*found)->worktree_removed)
    co_return git::WorktreeDisposition{};
  co_return co_await git::worktree_disposition((*found)->project_path, (*found)->cwd);
}

asio::awaitable<Result<>> set_auto_continue_body(SetAutoContinueArgs a, events::EventSink& sink) {
  std::optional<SessionIndexItem> changed;
  auto edit = [&changed, on = a.on](SessionIndexItem& item) {
    item.continue_off = !on;
    changed = item;
    return store::IndexChange::Save;
  };
  auto saved = co_await store::change_index_entry(std::move(a.session_id), std::move(edit));
  if (!saved) co_return saved;
  if (changed) emit_changed(sink, *changed);
  co_return Result<>{};
}

// The interface's title is trimmed first, so blanks alone are an empty title.
asio::awaitable<Result<>> rename_session_body(RenameSessionArgs a, events::EventSink& sink) {
  std::string title(trim_white_space(a.title));
  co_return co_await commands::rename_session(std::move(a.session_id), std::move(title), sink);
}
// Settling stops the settled sessions' agents; "session_changed" for each
// session touched.
asio::awaitable<Result<std::optional<SessionIndexItem>>> set_session_flags_body(
    SetSessionFlagsArgs a, events::EventSink& sink) {
  store::SessionFlags flags{a.archived, a.pinned, a.hidden, a.aside};
  co_return co_await commands::apply_session_flags(std::move(a.session_id), flags, sink);
}

}  // namespace

void bind_session_bodies() {
  bind<SendMsgArgs>("send_msg", send_msg_body);
  bind<StartPrSessionArgs>("start_pr_session", start_pr_session_body);
  bind<ForkSessionArgs>("fork_session", fork_session_body);
  bind<SwitchAgentArgs>("switch_agent", switch_agent_body);
  bind<SessionIdArgs>("interrupt_session", interrupt_session_body);
  bind<SessionIdArgs>("cancel_queued", cancel_queued_body);
  bind<SessionTaskArgs>("stop_task", stop_task_body);
  bind<AnswerQuestionsArgs>("answer_questions", answer_questions_body);
  bind<RespondPermissionArgs>("respond_permission", respond_permission_body);
  bind<SessionIdArgs>("session_keeps_children", session_keeps_children_body);
  bind<SessionIdArgs>("delete_session", delete_session_body);
  bind<MarkSessionReadArgs>("mark_session_read", mark_session_read_body);
  bind<SessionIdArgs>("detach_session", detach_session_body);
  bind<RenameSessionArgs>("rename_session", rename_session_body);
  bind<SetSessionFlagsArgs>("set_session_flags", set_session_flags_body);
  bind<SessionIdArgs>("remove_session_worktree", remove_session_worktree_body);
  bind<SessionIdArgs>("worktree_disposition", worktree_disposition_body);
  bind<SetAutoContinueArgs>("set_auto_continue", set_auto_continue_body);
}

}  // namespace nolm::dispatch
