// The new-session road of send_message.

#include <nlohmann/json.hpp>

#include "analytics/call_counts.h"
#include "analytics/feature_usage.h"
#include "analytics/session_started.h"
#include "base/crash_points.h"
#include "base/log.h"
#include "base/time.h"
#include "base/unicode.h"
#include "bots/bot_list.h"
#include "bots/bot_lookups.h"
#include "engine/bot_chat_start.h"
#include "engine/folder_check.h"
#include "engine/harness_labels.h"
#include "engine/message_delivery.h"
#include "engine/missing_agent.h"
#include "engine/send_internal.h"
#include "engine/unfinished_sessions.h"
#include "engine/unfinished_worktrees.h"
#include "engine/worktree_names.h"
#include "git/branch_worktrees.h"
#include "git/repo_queries.h"
#include "git/session_items.h"
#include "git/worktrees.h"
#include "harness/agent_lookup.h"
#include "harness/harness_names.h"
#include "routines/routine_runs.h"
#include "runtime/background.h"
#include "stalls/titles.h"
#include "store/secret_masking.h"
#include "store/session_log_reader.h"
#include "store/session_updates.h"
#include "store/unfinished.h"

namespace nolm::engine {

namespace {

using Kind = HarnessKind::Kind;
namespace fs = std::filesystem;

// The worktree as made here: its branch, and for a tree detached at the
// branch's tip the agent's note and the folder that has the branch.
struct MadeWorktree {
  std::optional<std::string> branch;
  std::optional<std::string> note;
  std::optional<std::string> checked_out_in;
};

// The folder that has `branch`, named as the project is when it is the
// project's own checkout.
asio::awaitable<std::optional<std::string>> holder_of(const std::string& project,
                                                      const std::string& branch) {
  auto holder = co_await git::branch_checkout_folder(project, branch);
  std::error_code ec;
  if (holder && fs::equivalent(*holder, project, ec)) holder = project;
  co_return holder;
}

asio::awaitable<Result<MadeWorktree>> make_worktree(const WorktreeStart& start,
                                                    const std::string& project,
                                                    const std::string& name) {
  MadeWorktree out;
  if (const auto* base = std::get_if<BaseStart>(&start)) {
    CO_TRY_DISCARD(co_await git::add_worktree(project, name, base->base));
    co_return out;
  }
  if (const auto* pr = std::get_if<PullRequestStart>(&start)) {
    git::BranchSource source = git::pr_branch_source(pr->head);
    source.detach = pr->detach;
    CO_TRY_DISCARD(co_await git::add_pr_worktree(project, name, std::move(source)));
    out.branch = pr->head.branch;
    co_return out;
  }
  const auto& branch = std::get<BranchStart>(start).branch;
  auto made_or = co_await git::add_branch_worktree(project, name, branch);
  auto made = CO_TRY(std::move(made_or));
  out.branch = branch;
  if (made.detached) {
    out.note = co_await detached_branch_note(project, branch);
    out.checked_out_in = co_await holder_of(project, branch);
  }
  co_return out;
}

// The branch that make_worktree creates: a worktree from a base gets its
// own, one on an existing branch creates the local branch when only a
// remote has it.
asio::awaitable<std::optional<std::string>> branch_made_with(const WorktreeStart& start,
                                                             const std::string& project,
                                                             const std::string& name) {
  if (std::holds_alternative<BaseStart>(start)) co_return git::worktree_name(name);
  const std::string branch = std::holds_alternative<PullRequestStart>(start)
                                 ? std::get<PullRequestStart>(start).head.branch
                                 : std::get<BranchStart>(start).branch;
  if (co_await git::resolve_commit(project, "refs/heads/" + branch)) co_return std::nullopt;
  co_return branch;
}

// The note of a start, cleared however the start ends: on a failure after
// the entry is saved the entry stays as it is, and only a crash leaves the
// note for the next start to give the entry its first message.
class StartNote {
 public:
  explicit StartNote(fs::path file) : file_(std::move(file)) {}
  StartNote(const StartNote&) = delete;
  StartNote& operator=(const StartNote&) = delete;
  ~StartNote() {
    if (file_) runtime::spawn_background(store::clear_unfinished(std::move(*file_)));
  }
  asio::awaitable<void> clear() {
    if (!file_) co_return;
    fs::path file = std::move(*file_);
    file_.reset();
    co_await store::clear_unfinished(std::move(file));
  }

 private:
  std::optional<fs::path> file_;
};

// A bot's chat is not asked whether it is a bot's task as well.
asio::awaitable<void> send_session_started(records::SessionIndexItem item) {
  const bool bot = (co_await bots::bot_for_path(item.cwd)).has_value();
  bool by_bot = false;
  if (!bot) by_bot = co_await bots::task_bot(item);
  analytics::track_event("session_started",
                         analytics::track_session_started(item, bot, by_bot, std::nullopt));
}

void track_session_started_local(records::SessionIndexItem item) {
  runtime::spawn_background(send_session_started(std::move(item)));
}

}  // namespace

asio::awaitable<SendAnswer<SendOutcome>> create_session(const SendRequest& request,
                                                        const PreparedSend& prepared) {
  events::EventSink& sink = *request.sink;
  const std::string& project = request.project_path;
  if (prepared.harness.is_unknown() || !co_await harness::harness_installed(prepared.harness)) {
    co_return std::unexpected(missing_agent_text(prepared.harness));
  }
  CO_TRY_VOID(co_await require_folder(project, "The project folder"));
  // An agent that makes its tree itself cannot in a plain folder, and the
  // entry saved before it starts would name a tree that never comes; a tree
  // made here fails with git's own message before anything is saved. Asked
  // before the bot's other chats are stopped or the base is fetched (a plain
  // folder has no default branch, so a given start stays).
  if (request.use_worktree && !request.worktree_start &&
      prepared.harness.kind() == Kind::ClaudeCode && !co_await git::is_git_repo(project)) {
    co_return std::unexpected(project +
                              " is no git repository \u2014 pass --no-worktree to run in it as it "
                              "is");
  }
  // Refused again under the index change below; here before any work.
  CO_TRY_VOID(co_await store::check_new_session_id(request.session_id));
  // One start per session: a send for this id that finds the new entry
  // waits here until the agent is in the slot.
  auto slot = co_await live_slot(request.session_id);
  auto slot_guard = co_await slot->lock.lock();
  if (slot->agent) co_return std::unexpected("a session " + request.session_id + " already exists");
  slot->deleted = false;
  co_await kickoff_bot_chat(prepared.harness, request.session_id, project);

  std::optional<WorktreeStart> start = request.worktree_start;
  if (const auto* branch = start ? std::get_if<BranchStart>(&*start) : nullptr;
      branch && co_await git::is_default_branch(project, branch->branch)) {
    start.reset();
  }
  std::optional<std::string> fetched;
  if (!start && request.use_worktree) fetched = co_await git::refresh_default_base(project);
  if (!start && request.use_worktree && prepared.harness.kind() != Kind::ClaudeCode) {
    start = BaseStart{fetched.value_or("HEAD")};
  }

  std::optional<std::string> name;
  std::string folder = project;
  if (request.use_worktree) {
    auto picked = co_await create_worktree(project, request.worktree_name);
    name = CO_TRY(std::move(picked));
    folder = CO_TRY(git::worktree_path(project, *name));
  }

  std::optional<std::string> branch = request.branch;
  if (!branch) {
    branch = (co_await git::list_branches(project)).current;
  }

  MadeWorktree made;
  // A worktree made here exists before the index entry that names it: its
  // note lets the next start undo it when a crash comes between the two.
  std::optional<fs::path> note;
  std::optional<std::string> made_branch;
  // The undo deletes the session's own branch name only: a local branch
  // that the add made from a remote's stays.
  auto undo_worktree = [&]() -> asio::awaitable<void> {
    auto removed = co_await git::remove_worktree(project, folder, git::worktree_name(*name));
    if (!removed) {
      log_line("could not roll back " + log_safe(folder) + ": " + log_safe(removed.error()));
      co_return;
    }
    co_await store::clear_unfinished(*note);
  };
  if (start) {
    if (!name)
      co_return std::unexpected(std::string("a base needs a worktree to check it out into"));
    made_branch = co_await branch_made_with(*start, project, *name);
    const WorktreeNote noting{
        .session_id = request.session_id, .project = project, .name = *name, .branch = made_branch};
    auto noted = co_await note_worktree(noting);
    note = CO_TRY(std::move(noted));
    auto result = co_await make_worktree(*start, project, *name);
    if (!result) {
      // A failed add leaves no tree of its own; the folder may be another
      // start's that took the same name meanwhile.
      co_await store::clear_unfinished(*note);
      co_return std::unexpected(result.error());
    }
    made = std::move(*result);
    crash_point("session worktree made");
  }
  const bool made_here = start.has_value();

  git::NewSession fields;
  fields.session_id = request.session_id;
  fields.harness = prepared.harness;
  fields.cwd = folder;
  fields.project_path = project;
  fields.worktree = name;
  fields.branch = branch;
  // The title is made from the prompt and kept in the index and shown
  // everywhere: no remembered secret goes into it.
  const std::string masked_text = store::mask_secret_values(prepared.text).text;
  fields.prompt = masked_text;
  fields.model = prepared.model;
  fields.effort = prepared.effort;
  fields.permission_mode = prepared.permission_mode;
  fields.fast = prepared.fast;
  fields.parent_session_id = request.parent_session_id;
  records::SessionIndexItem entry = git::new_session_item(std::move(fields));
  // A worktree on an existing branch or a pull request's keeps that branch.
  if (made.branch) entry.branch = made.branch;
  const std::string given_title =
      request.title ? store::mask_secret_values(trim_white_space(*request.title)).text
                    : std::string();
  if (!given_title.empty()) entry.title = given_title;
  entry.title_locked = !given_title.empty();
  entry.issues = prepared.links;
  entry.hidden = request.hidden;
  entry.routine_run = routines::routine_map_lookup(request.session_id);

  // Noted before the entry is saved, so a kill before the title is made
  // leaves it for the next start.
  std::optional<fs::path> title_note;
  if (given_title.empty()) {
    const stalls::PendingTitle pending{.session_id = request.session_id,
                                       .harness = prepared.harness,
                                       .first_prompt = masked_text,
                                       .cwd = project,
                                       .placeholder = entry.title};
    auto noted = co_await stalls::note_pending_title(pending);
    if (noted) {
      title_note = std::move(*noted);
    } else {
      log_line("[title err] " + log_safe(noted.error()));
    }
  }
  // The entry is saved before the log holds the first message.
  const SessionStartNote start_noting{.session_id = request.session_id, .text = masked_text};
  auto start_noted = co_await note_session_start(start_noting);
  if (!start_noted) {
    if (title_note) co_await stalls::drop_pending_title(*title_note);
    if (made_here) co_await undo_worktree();
    co_return std::unexpected(std::move(start_noted).error());
  }
  StartNote start_note(std::move(*start_noted));

  records::SessionIndexItem stored = entry;
  store::NewSessionClaim nothing_to_claim;
  if (auto added = co_await store::add_new_session(std::move(stored), std::move(nothing_to_claim));
      !added) {
    if (title_note) co_await stalls::drop_pending_title(*title_note);
    if (made_here) co_await undo_worktree();
    co_return std::unexpected(added.error());
  }
  if (note) co_await store::clear_unfinished(*note);
  crash_point("session recorded");
  // A client that counts its own activity has recorded this start itself.
  if (!analytics::call_counts()) track_session_started_local(entry);
  // Titled in the project folder: a worktree the agent makes itself does
  // not exist yet.
  if (given_title.empty()) {
    stalls::spawn_session_title(request.session_id, prepared.harness, masked_text, project, sink,
                                std::move(title_note));
  }

  std::optional<std::string> baseline;
  if (name && !made_here) {
    baseline = co_await git::resolve_commit(project, "HEAD");
  } else {
    baseline = co_await turn_baseline(folder);
  }

  AgentStart agent_start;
  agent_start.harness = prepared.harness;
  agent_start.session_id = request.session_id;
  agent_start.cwd = made_here ? folder : project;
  agent_start.folder = entry.cwd;
  agent_start.sink = &sink;
  agent_start.model = prepared.record;
  if (name && !made_here) agent_start.new_worktree = name;
  agent_start.fast = prepared.fast;
  agent_start.fresh = true;
  agent_start.permission_mode = prepared.permission_mode;
  agent_start.effort = prepared.effort;
  auto counter = co_await session_counter(*slot, request.session_id);
  agent_start.counter = CO_TRY(std::move(counter));
  auto agent_or = co_await start_agent(std::move(agent_start));
  auto agent = CO_TRY(std::move(agent_or));

  TurnMessage first = turn_message(request, prepared, std::move(baseline));
  if (made.note) first.text = first.text + "\n\n" + *made.note;
  auto began = co_await begin_agent_turn(agent, std::move(first), sink);
  if (!began) {
    (void)co_await close_agent(std::move(agent));
    co_return std::unexpected(prompt_not_handed(began.error()));
  }
  auto events_or = co_await store::read_session_events(request.session_id);
  auto events = CO_TRY(std::move(events_or));

  place_agent(*slot, std::move(agent));
  co_await start_note.clear();
  co_return Created{.entry = std::move(entry),
                    .events = std::move(events),
                    .issues = prepared.links,
                    .branch_checked_out_in = std::move(made.checked_out_in)};
}

}  // namespace nolm::engine
