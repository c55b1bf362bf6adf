/*
 * Checks a request for a new session, settles its project, harness, model, effort, permission mode
 * and base, then starts it through the engine. Settings come from the request and from up to two
 * starting sessions: the one the request names and the one proven by the connection. The checks
 * run before anything is created, so a refusal leaves no session behind. Starting is a separate
 * step that also records owed reports, announces the session and shapes the answer. Warnings
 * gathered along the way are joined into that answer.
 */
#include "orchestration/create_session.h"

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "base/uuid.h"
#include "bots/bot_list.h"
#include "bots/bot_lookups.h"
#include "engine/folder_check.h"
#include "engine/send_message.h"
#include "events/event_sink.h"
#include "git/repo_queries.h"
#include "orchestration/bot_folders.h"
#include "orchestration/permission_modes.h"
#include "orchestration/session_model.h"
#include "orchestration/task_settings.h"
#include "remote/parent_reports.h"
#include "remote/session_summary.h"
#include "runtime/blocking.h"
#include "session_actions/session_base.h"
#include "stalls/open_tasks.h"
#include "store/session_index.h"

namespace nolm::orchestration {

namespace {

using records::SessionIndexItem;

// Other bots' open tasks in the project, for a task of a bot.
asio::awaitable<std::optional<std::string>> overlap_note(SessionIndexItem caller,
                                                         std::string project) {
  // The note is advice, so each lookup that fails or finds nothing ends in no note and the
  // creation goes on.
  auto chat = co_await bots::nearest_bot_chat(std::move(caller));
  if (!chat) co_return std::nullopt;
  auto own = co_await bots::bot_for_path(chat->cwd);
  if (!own) co_return std::nullopt;
  auto all_bots = co_await bots::read_bots_file();
  if (!all_bots) co_return std::nullopt;
  auto sessions = co_await store::load_sessions();
  if (!sessions) co_return std::nullopt;
  std::string lines;
  for (const auto& bot : *all_bots) {
    // The caller's own bot is skipped, as its open tasks are no overlap with another bot's work.
    if (bot.id == own->id) continue;
    auto labels =
        stalls::open_task_labels(bots::bot_open_tasks(bot, *sessions, *all_bots), project);
    if (labels.empty()) continue;
    std::string joined;
    for (const auto& label : labels) joined += (joined.empty() ? "" : ", ") + label;
    // One line per bot: a bot "scout" with labels "login" and "search" gives "- scout: login,
    // search". Bots without open tasks in the project add no line.
    lines += (lines.empty() ? "" : "\n") + ("- " + bot.name + ": " + joined);
  }
  if (lines.empty()) co_return std::nullopt;
  co_return "Other bots have open tasks in this project:\n" + lines +
      "\nIf this task overlaps one of theirs, ask that bot with `nolm bot send "
      "--ask` before going "
      "further.";
}

// The project must be a folder before anything asks git about it: a path
// that is not there would read as "no git repository". One named with
// --project is the user's to correct; the calling session's own project
// gone is told as the send would tell it.
asio::awaitable<Result<>> require_project_folder(std::string project, bool named) {
  // Answers 0 for a folder, 1 for something else that exists, 2 for nothing there. The error_code
  // overload makes a failed lookup a result here and not an exception.
  auto kind = [project] {
    std::error_code ec;
    const auto status = std::filesystem::status(project, ec);
    if (std::filesystem::is_directory(status)) return 0;
    return std::filesystem::exists(status) ? 1 : 2;
  };
  auto found = co_await runtime::spawn_blocking(kind);
  if (found && *found == 0) co_return Result<>{};
  // A failed probe also lands here, because *found can't be read in that case; require_folder then
  // looks at the path again.
  if (!named || !found) co_return co_await engine::require_folder(project, "The project folder");
  co_return std::unexpected(project + (*found == 1 ? " is not a folder" : " does not exist") +
                            " \u2014 pass --project a folder that exists");
}

// The order matters: starters first, since the project and the settings fall back on them, then
// the project, then the harness, since model, effort, mode and speed are all chosen for it.
asio::awaitable<Result<protocol::response::Created>> create_task_session(
    RequestContext& ctx, const protocol::CreateSession& req,
    const std::optional<dispatch::Caller>& remote) {
  if (trim_white_space(req.prompt).empty())
    co_return std::unexpected(std::string("a session needs a prompt"));

  // A remote caller and the request's parent id both feed this lookup. An empty result is allowed
  // and means that no session is named as the starter.
  auto named_or = co_await starter_of(remote, req.parent_session_id);
  auto named = CO_TRY(std::move(named_or));
  // The session proven from the connection; the request names its parent
  // itself, and may name none or a looser one.
  std::optional<Starter> proven;
  // Begins with what the connection demands; the code below can raise it but does not lower it.
  bool strictest = ctx.caller.strictest;
  if (ctx.caller.session_id) {
    auto found = co_await starter_of(ctx.caller.session_id);
    // A live agent whose entry is gone is served at the strictest mode.
    if (found) {
      proven = std::move(*found);
    } else {
      strictest = true;
    }
  }
  // Both starters are checked, so naming a shallower parent does not get a session past the depth
  // limit that its proven caller has reached.
  for (const auto* s : {&proven, &named}) {
    if (!*s) continue;
    CO_TRY_VOID(check_spawn_depth((*s)->calling));
  }
  if (req.hidden && !named)
    co_return std::unexpected(
        std::string("--hidden needs a calling session: a hidden session shows "
                    "only beside its parent"));

  std::optional<SessionIndexItem> caller;
  if (named) caller = named->calling.session;
  // Sessions started for a bot are hidden even when the request did not ask for it.
  const bool for_bot = named && named->for_bot;
  const bool hidden = req.hidden || for_bot;

  auto project_or = co_await require_project(req.project_path, caller);
  auto project = CO_TRY(std::move(project_or));
  CO_TRY_VOID(co_await refuse_bot_folder_project(project));
  CO_TRY_VOID(co_await require_project_folder(project, req.project_path.has_value()));
  // A base only has meaning for a worktree, and a worktree needs a git repository. With
  // no_worktree set, the repository check is skipped and a plain folder will do.
  if (req.no_worktree) {
    if (req.base)
      co_return std::unexpected(
          std::string("--base starts a worktree, so it cannot go with --no-worktree"));
  } else if (!co_await git::is_git_repo(project)) {
    co_return std::unexpected(project +
                              " is no git repository \u2014 pass --no-worktree to run in it as it "
                              "is");
  }

  auto harness =
      CO_TRY(task_harness(req.harness, caller ? std::optional(caller->harness) : std::nullopt));
  auto model_or = co_await choose_session_model(harness, req.model, caller);
  auto model = CO_TRY(std::move(model_or));
  auto effort = CO_TRY(effort_for_request(req.effort, caller, harness));
  // The mode is weighed from the request, both starters and the strictest flag together. Its note,
  // if there is one, becomes the first part of the warning.
  auto mode = CO_TRY(task_permission_mode({.requested = req.permission_mode,
                                           .named = starting(named),
                                           .proven = starting(proven),
                                           .strictest = strictest,
                                           .harness = harness}));
  const bool fast = fast_for_request(req.fast, caller, harness);

  std::optional<session_actions::ResolvedBase> base;
  if (req.base) {
    auto resolved = co_await session_actions::resolve_base(*req.base, project);
    base = CO_TRY(std::move(resolved));
  }

  std::optional<std::string> overlap;
  if (caller) overlap = co_await overlap_note(*caller, project);
  // Parts are joined by newlines in a fixed order: the mode's note, the overlap note, then
  // whatever start_task_session adds, such as a detached worktree.
  std::optional<std::string> warning = mode.note;
  if (overlap) warning = warning ? *warning + "\n" + *overlap : *overlap;

  engine::SendRequest send;
  send.prompt = req.prompt;
  send.issue_ids = req.issues;
  send.project_path = project;
  send.harness = harness;
  send.model = model;
  send.effort = effort;
  send.permission_mode = mode.mode;
  send.fast = fast;
  send.use_worktree = !req.no_worktree;
  send.parent_session_id = req.parent_session_id;
  send.title = req.title;
  send.hidden = hidden;
  const bool owes_reports = remote && remote->bot_tree;
  auto out = co_await start_task_session(ctx, std::move(send), std::move(base), owes_reports);
  if (out && out->warning) warning = warning ? *warning + "\n" + *out->warning : out->warning;
  if (out) out->warning = std::move(warning);
  co_return out;
}

}  // namespace

asio::awaitable<Result<protocol::response::Created>> start_task_session(
    RequestContext& ctx, engine::SendRequest send,
    std::optional<session_actions::ResolvedBase> base, bool owes_reports) {
  // A branch is handed over as a BranchStart, to be worked on itself; other kinds become a
  // BaseStart, from which the session's own branch begins. With no base, worktree_start keeps its
  // default.
  if (base && base->kind == session_actions::ResolvedBase::Kind::Branch) {
    send.worktree_start = engine::BranchStart{base->ref};
  } else if (base) {
    send.worktree_start = engine::BaseStart{base->ref};
  }
  // The id has to be settled before the send, because the parent report below is recorded under
  // it.
  if (send.session_id.empty()) send.session_id = to_string(new_uuid_v4());
  send.is_new_session = true;
  send.sink = &ctx.sink;
  // A task of a bot on another machine owes that machine its reports from
  // the start.
  if (owes_reports) {
    // Recorded before the send, so an agent that finishes quickly already has its report owed. If
    // recording fails, nothing is sent.
    CO_TRY_VOID(co_await remote::add_parent_report(send.session_id));
  }
  auto sent_or = co_await engine::send_message(std::move(send));
  auto sent = CO_TRY(std::move(sent_or));
  const auto* created = std::get_if<engine::Created>(&sent);
  if (!created)
    co_return std::unexpected(std::string("the session was created but returned no index entry"));
  ctx.sink.emit("session_created",
                records::write_session_index_item(records::as_value, created->entry));
  protocol::response::Created out;
  out.session = remote::summarize_session(created->entry);
  // The ref was copied into the send request above, so it can be moved out here.
  if (base) out.base_ref = std::move(base->ref);
  // For base "fix-login" held by the project's own tree, the warning reads "fix-login is checked
  // out in the project, so the worktree is detached at its tip."; another holder is named by its
  // path.
  if (const auto& holder = created->branch_checked_out_in; holder && out.base_ref) {
    // The tree is on no branch: the client says "based on", and why.
    out.session.branch.reset();
    out.warning = *out.base_ref + " is checked out in " +
                  (*holder == created->entry.project_path ? std::string("the project") : *holder) +
                  ", so the worktree is detached at its tip.";
  }
  co_return out;
}

// Turns a refusal into an Error response, so the client gets the text as an answer.
asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::CreateSession& req,
                                                   std::optional<dispatch::Caller> remote) {
  auto created = co_await create_task_session(ctx, req, remote);
  if (!created) co_return protocol::response::Error{created.error()};
  co_return std::move(*created);
}

}  // namespace nolm::orchestration
