/*
 * Stores tasks as drafts with their settings already chosen, and later removes them or turns them
 * into sessions. Creating resolves project, harness, model, effort and permission mode, then saves
 * and announces the draft. Starting marks the draft with a new session id, limits its mode again,
 * starts the session under that id, and then either finishes the draft or puts it back. The id in
 * the mark ties the steps together: after a crash, settle_cut_draft_starts uses it to see how far
 * the start came. Every change to the stored drafts made by a request is announced through the
 * event sink.
 */
#include "orchestration/draft_requests.h"

#include <nlohmann/json.hpp>

#include "base/crash_points.h"
#include "base/log.h"
#include "base/time.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "drafts/drafts.h"
#include "engine/send_message.h"
#include "engine/stop_delete.h"
#include "events/event_sink.h"
#include "orchestration/answer.h"
#include "orchestration/bot_folders.h"
#include "orchestration/create_session.h"
#include "orchestration/listings.h"
#include "orchestration/permission_modes.h"
#include "orchestration/session_model.h"
#include "orchestration/task_settings.h"
#include "remote/session_summary.h"
#include "session_actions/session_base.h"
#include "store/session_log_reader.h"
#include "store/session_queries.h"

namespace nolm::orchestration {

namespace {

using protocol::StoredDraft;

// The event carries null: it tells that the drafts changed, not which one.
void drafts_changed(events::EventSink& sink) { sink.emit("drafts_changed", nullptr); }

// The session proven from the connection, as create_session reads it: a live
// agent whose entry is gone is held at the strictest mode.
struct Proven {
  // Empty when the connection names no session or its lookup failed.
  std::optional<Starter> starter;
  bool strictest = false;
};
asio::awaitable<Proven> proven_starter(const RequestContext& ctx) {
  // The caller's own strictest flag is kept even when there is no session to look up.
  Proven out{.starter = std::nullopt, .strictest = ctx.caller.strictest};
  if (!ctx.caller.session_id) co_return out;
  auto found = co_await starter_of(ctx.caller.session_id);
  if (found) {
    out.starter = std::move(*found);
  } else {
    // A failed lookup does not fail the request; it tightens the limit, so a lost entry cannot
    // loosen the mode.
    out.strictest = true;
  }
  co_return out;
}

asio::awaitable<Result<std::string>> draft_project(std::optional<std::string> requested,
                                                   const std::optional<Starter>& caller) {
  // A project named in the request wins over the calling session's; with neither, the request
  // fails.
  std::optional<std::string> path = std::move(requested);
  if (!path && caller) path = caller->calling.session.project_path;
  if (!path)
    co_return std::unexpected(
        std::string("no project \u2014 run this inside a git repo or pass --project"));
  // Given and inherited paths both go through project_key, and its result is what the draft
  // stores.
  co_return co_await project_key(*path);
}

}  // namespace

asio::awaitable<Result<StoredDraft>> find_draft(std::string id) {
  // A load failure is passed on as it is, so "no draft" is said only after the list was read.
  auto drafts_or = co_await drafts::load_drafts();
  auto drafts = CO_TRY(std::move(drafts_or));
  for (auto& draft : drafts) {
    if (draft.id == id) co_return std::move(draft);
  }
  co_return std::unexpected("no draft " + id);
}

asio::awaitable<Result<protocol::response::Draft>> create_draft(
    RequestContext& ctx, const protocol::CreateDraft& req, std::optional<dispatch::Caller> remote) {
  // Trimming is only for this test; the prompt is stored below exactly as it was given.
  if (trim_white_space(req.prompt).empty())
    co_return std::unexpected(std::string("a draft needs a prompt"));
  // The named session supplies defaults for project, harness, model, effort and fast. It is kept
  // apart from the proven one, which is read from the connection and serves only to limit the
  // mode.
  auto named_or = co_await starter_of(remote, req.parent_session_id);
  auto named = CO_TRY(std::move(named_or));
  std::optional<records::SessionIndexItem> caller;
  if (named) caller = named->calling.session;

  auto project_or = co_await draft_project(req.project_path, named);
  auto project = CO_TRY(std::move(project_or));
  CO_TRY_VOID(co_await refuse_bot_folder_project(project));
  auto harness =
      CO_TRY(task_harness(req.harness, caller ? std::optional(caller->harness) : std::nullopt));
  if (req.base) {
    // Checked now, resolved again when the draft starts.
    CO_TRY_DISCARD(co_await session_actions::resolve_base(*req.base, project));
  }
  // The draft runs later with this mode, so the requester proven from the
  // connection limits it as it would limit a session started now.
  Proven proven = co_await proven_starter(ctx);
  // Both sessions are passed as limits next to the requested mode. The note that comes back goes
  // into the answer beside the draft.
  auto mode = CO_TRY(task_permission_mode({.requested = req.permission_mode,
                                           .named = starting(named),
                                           .proven = starting(proven.starter),
                                           .strictest = proven.strictest,
                                           .harness = harness}));

  StoredDraft draft;
  draft.id = to_string(new_uuid_v4());
  // The harness must be settled by now: the model, effort and fast choices all depend on it.
  auto model_or = co_await choose_session_model(harness, req.model, caller);
  auto model = CO_TRY(std::move(model_or));
  auto effort = CO_TRY(effort_for_request(req.effort, caller, harness));
  draft.prompt = req.prompt;
  draft.project_path = project;
  draft.harness = harness;
  draft.model = std::move(model);
  draft.effort = effort;
  draft.permission_mode = mode.mode;
  draft.fast = fast_for_request(req.fast, caller, harness);
  draft.use_worktree = true;
  draft.base = req.base;
  draft.created = now_rfc3339();

  // Saved before it is announced, so a listener that reloads finds it, and before the draft is
  // moved into the answer.
  CO_TRY_VOID(co_await drafts::save_draft(drafts::draft_value(draft)));
  drafts_changed(ctx.sink);
  co_return protocol::response::Draft{protocol::draft_summary(std::move(draft)), mode.note};
}

asio::awaitable<Result<protocol::response::Draft>> remove_draft(std::string id,
                                                                events::EventSink& sink) {
  // Read first because the answer needs the draft's summary; the result of take_draft is used only
  // to tell whether it was still there.
  auto found_or = co_await find_draft(id);
  auto found = CO_TRY(std::move(found_or));
  auto taken_or = co_await drafts::take_draft(id);
  auto taken = CO_TRY(std::move(taken_or));
  // Another request can take the draft between the two awaits. That one wins, and this one reports
  // it missing without announcing a change.
  if (!taken) co_return std::unexpected("no draft " + id);
  drafts_changed(sink);
  co_return protocol::response::Draft{protocol::draft_summary(std::move(found)), std::nullopt};
}

namespace {

// Turns the stored settings into a send request. An error from here makes start_draft put the
// draft back.
asio::awaitable<Result<protocol::response::Created>> start_taken(RequestContext& ctx,
                                                                 const protocol::StartDraft& req,
                                                                 const StoredDraft& draft,
                                                                 const std::string& session_id,
                                                                 bool hidden, bool owes_reports) {
  std::optional<session_actions::ResolvedBase> base;
  // Resolved at the start, so the session begins from what the base means now. A base that no
  // longer resolves fails before any session is made.
  if (draft.base) {
    auto resolved = co_await session_actions::resolve_base(*draft.base, draft.project_path);
    base = CO_TRY(std::move(resolved));
  }
  engine::SendRequest send;
  send.prompt = draft.prompt;
  send.project_path = draft.project_path;
  send.harness = draft.harness;
  send.model = draft.model;
  send.effort = draft.effort;
  send.permission_mode = draft.permission_mode;
  send.fast = draft.fast;
  send.use_worktree = draft.use_worktree;
  // The parent comes from the start request, not from the draft, which stores none.
  send.parent_session_id = req.parent_session_id;
  send.hidden = hidden;
  // The id already written into the draft's mark; under any other id, settling after a crash could
  // not find this session.
  send.session_id = session_id;
  co_return co_await start_task_session(ctx, std::move(send), std::move(base), owes_reports);
}

// Whether the session a cut start was making holds its prompt. One made
// but never given it is deleted: the draft comes back instead.
asio::awaitable<bool> draft_session_started(std::string session_id, events::EventSink& sink) {
  auto found = co_await store::find_session(session_id);
  // No session was made, or it cannot be looked up: nothing is deleted and the draft comes back.
  if (!found || !*found) co_return false;
  auto events = co_await store::read_session_events(session_id);
  if (events && std::ranges::any_of(*events, [](const records::AgentEvent& e) {
        return std::holds_alternative<records::UserMessage>(e.payload);
      }))
    co_return true;
  // The answer is false whether or not the deletion works; a failure is only logged.
  auto deleted = co_await engine::delete_session(session_id, false, sink);
  if (!deleted)
    log_line("[drafts err] could not delete " + log_safe(session_id) +
             ", a session whose start a crash cut: " + log_safe(deleted.error()));
  co_return false;
}

}  // namespace

asio::awaitable<Result<protocol::response::Created>> start_draft(
    RequestContext& ctx, const protocol::StartDraft& req, PutBack put_back,
    std::optional<dispatch::Caller> remote) {
  auto found_or = co_await find_draft(req.id);
  auto found = CO_TRY(std::move(found_or));
  auto named_or = co_await starter_of(remote, req.parent_session_id);
  auto named = CO_TRY(std::move(named_or));
  Proven proven = co_await proven_starter(ctx);
  // Both the proven and the named session are checked, where present. This happens before the
  // draft is marked, so a refusal leaves it untouched.
  for (const auto* s : {&proven.starter, &named}) {
    if (!*s) continue;
    CO_TRY_VOID(check_spawn_depth((*s)->calling));
  }
  // Passed on as the session's hidden flag.
  const bool for_bot = named && named->for_bot;

  // The draft stays, marked with the session it starts, until that session
  // holds its first message: a crash in between loses nothing.
  const std::string session_id = to_string(new_uuid_v4());
  auto taken_or = co_await drafts::mark_draft_starting(req.id, session_id);
  auto taken = CO_TRY(std::move(taken_or));
  // An empty result means the draft went away after find_draft read it, for example to a second
  // start.
  if (!taken) co_return std::unexpected("no draft " + req.id);
  drafts_changed(ctx.sink);
  crash_point("draft marked starting");
  // What was marked is what starts, and what goes back on failure.
  nlohmann::json entry = std::move(*taken);
  // If the marked entry does not read as a draft, the copy found earlier is started instead. The
  // raw entry is kept either way for putting back.
  StoredDraft draft = drafts::read_stored_draft(entry).value_or(found);

  // The draft may have been saved by someone looser than the one starting
  // it now: the sessions above this request limit it as they would limit a
  // session it creates.
  auto mode =
      task_permission_mode({.requested = std::string(mode_display_name(draft.permission_mode)),
                            .named = starting(named),
                            .proven = starting(proven.starter),
                            .strictest = proven.strictest,
                            .harness = draft.harness});
  // Reaches the caller only in a successful answer; a failed start returns the error alone.
  std::optional<std::string> warning;
  if (mode) {
    draft.permission_mode = mode->mode;
    warning = std::move(mode->note);
  }

  const bool owes_reports = remote && remote->bot_tree;
  auto started = co_await start_taken(ctx, req, draft, session_id, for_bot, owes_reports);
  if (started) {
    crash_point("draft session started");
    // Left marked, the next start finds its session and removes it.
    if (auto finished = co_await drafts::finish_draft_start(session_id); !finished)
      log_line("[drafts err] " + log_safe(finished.error()));
    started->warning = std::move(warning);
    co_return started;
  }

  // Callers may bring their own way to put the draft back; without one it returns to the local
  // drafts.
  if (!put_back)
    put_back = [](nlohmann::json value) { return drafts::restore_draft(std::move(value)); };
  auto restored = co_await put_back(std::move(entry));
  // The caller gets the start's error even though the draft was restored. The change is announced
  // again because the draft can be listed once more.
  if (restored) {
    drafts_changed(ctx.sink);
    co_return std::unexpected(started.error());
  }
  // The prompt is quoted from the draft because the entry was moved into put_back.
  co_return std::unexpected(started.error() + ", and the draft could not be put back (" +
                            restored.error() + "). It read:\n" + draft.prompt);
}

asio::awaitable<void> settle_cut_draft_starts(events::EventSink& sink) {
  // The callback answers for each marked session id whether its start went through: true drops the
  // draft, false lists it again. Capturing the sink by reference works because the call is awaited
  // here.
  auto settled = co_await drafts::settle_starting_drafts([&sink](std::string session_id) {
    return draft_session_started(std::move(session_id), sink);
  });
  if (!settled) log_line("[drafts err] " + log_safe(settled.error()));
}

asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::CreateDraft& req) {
  co_return answer_of(co_await create_draft(ctx, req));
}

asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::RemoveDraft& req) {
  co_return answer_of(co_await remove_draft(req.id, ctx.sink));
}

asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::StartDraft& req) {
  // No remote caller and no put_back: a request handled here restores to this machine's drafts and
  // owes no other machine reports.
  co_return answer_of(co_await start_draft(ctx, req));
}

}  // namespace nolm::orchestration
