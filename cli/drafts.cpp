/*
 * Runs the `draft` commands: each body builds one protocol request, sends it and prints the
 * answer. The declare functions set up the arguments and return a runner, which reads them after
 * parsing and calls the body. Results such as ids and rows go through out and remarks to the user
 * through err, so a script can capture the results alone.
 */
#include "cli/drafts.h"

#include <utility>

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/output.h"
#include "cli/project.h"
#include "cli/values.h"
#include "cli/wire.h"
#include "protocol/request.h"

namespace nolm::cli {

namespace p = protocol;

// Options left off stay empty in the request, not filled in here. The project is the exception: it
// always goes through resolve_project_path.
Result<void> run_draft_new(const NewDraft& args) {
  p::CreateDraft request;
  request.prompt = args.prompt;
  request.project_path = resolve_project_path(args.project);
  request.model = args.model;
  request.effort = args.effort;
  request.harness = args.harness;
  // Links the draft to the session the command is called from, as run_draft_start does when it
  // starts one.
  request.parent_session_id = default_session();
  // Left null without --fast, for the app's default.
  if (args.fast) request.fast = true;
  request.base = args.base;
  request.permission_mode = args.permission_mode;
  // A failed request or an answer of another kind leaves here, before anything is printed.
  auto saved = TRY(expect_answer<p::response::Draft>(send_request(std::move(request))));
  out(saved.draft.id + "\n");
  err("Saved a draft. It shows in the user's sidebar until started.\n");
  if (saved.warning) err(*saved.warning + "\n");
  return {};
}

// One line per draft, its columns two spaces apart, with a mark only for a draft that will run
// without a worktree: id  codex  model  [checkout]  Fix the parser. Only the first line of the
// prompt is shown, so a long prompt cannot break the list.
std::string draft_row(const p::DraftSummary& draft) {
  std::string row = draft.id + "  " + draft.harness + "  " + draft.model;
  if (!draft.use_worktree) row += "  [checkout]";
  row += "  ";
  row += first_line(draft.prompt);
  row += '\n';
  return row;
}

Result<void> run_draft_ls(const DraftLs& args) {
  p::ListDrafts request;
  // Every project unless one is named.
  if (args.project) {
    request.project_path = resolve_project_path(args.project);
    // --all makes a difference to the request only beside --project. Without a project, `draft ls`
    // and `draft ls --all` send the same thing.
    request.all = args.all;
  } else {
    request.all = true;
  }
  auto listed = TRY(expect_answer<p::response::Drafts>(send_request(std::move(request))));
  // Comes before the test for an empty list, so a program reading JSON gets its output from
  // print_json_list even when there are no drafts.
  if (args.json) {
    print_json_list(listed.drafts);
    return {};
  }
  if (listed.drafts.empty()) {
    err(args.project ? "No drafts in that project.\n" : "No drafts.\n");
    return {};
  }
  std::string rows;
  for (const auto& draft : listed.drafts) rows += draft_row(draft);
  out(rows);
  return {};
}

Result<void> run_draft_rm(const std::string& id) {
  // The answer carries the draft just removed, which is where the prompt in the message comes
  // from.
  auto removed = TRY(expect_answer<p::response::Draft>(send_request(p::RemoveDraft{{id}})));
  err("Removed \"" + std::string(first_line(removed.draft.prompt)) + "\".\n");
  return {};
}

Result<void> run_draft_start(const std::string& id) {
  auto created =
      TRY(expect_answer<p::response::Created>(send_request(p::StartDraft{id, default_session()})));
  const p::SessionSummary& session = created.session;
  out(session.session_id + "\n");
  // Builds one sentence from the parts that are present, such as: Started "Fix the parser" in
  // worktree w1, based on main. Without a worktree name it says the session runs in the project
  // checkout, and without a base ref the last part is left out.
  std::string line = "Started \"" + session.title + "\"" + machine_suffix(session);
  line += session.worktree_name ? " in worktree " + *session.worktree_name
                                : std::string(" in the project checkout");
  if (created.base_ref) line += ", based on " + *created.base_ref;
  err(line + "\n");
  return {};
}

namespace {

Runner declare_draft_new(CLI::App& app) {
  CLI::Option* prompt =
      option(app, "prompt", "The task. Write it for someone who has not read your conversation")
          ->type_name("PROMPT")
          ->required();
  CLI::Option* project =
      option(app, "--project",
             "Repo it will run in. Defaults to the calling session's project, or the git repo "
             "of the current directory")
          ->type_name("PROJECT");
  CLI::Option* model =
      option(app, "--model", "A model alias the harness knows. Defaults to the calling session's")
          ->type_name("MODEL");
  // Neither this option nor --harness has a check here, so what is typed goes into the request as
  // it is, and shell completion has no values to offer for them.
  CLI::Option* effort =
      option(app, "--effort", "low, medium, high, xhigh, max or ultra")->type_name("EFFORT");
  CLI::Option* harness = option(app, "--harness", "claude_code, codex, pi, fx, grok or opencode")
                             ->type_name("HARNESS");
  CLI::Option* fast = flag(app, "--fast", "Run at the agent's faster tier once started");
  CLI::Option* base =
      option(app, "--base",
             "Base its worktree on existing work once started: a session id, a branch, or any "
             "git ref. Committed work only")
          ->type_name("SESSION|REF");
  CLI::Option* permission_mode =
      option(app, "--permission-mode",
             "auto, manual (ask every time), plan or bypassPermissions. Defaults to the "
             "calling session's, or auto when a bot or its task is calling")
          ->type_name("MODE");
  // Copies the option pointers, which belong to the app, so the app has to outlive the runner. The
  // named fields below must follow the order of their declaration in NewDraft.
  return [=] {
    return run_draft_new({.prompt = prompt->as<std::string>(),
                          .project = path_of(project),
                          .model = value_of(model),
                          .effort = value_of(effort),
                          .harness = value_of(harness),
                          .fast = fast->count() > 0,
                          .base = value_of(base),
                          .permission_mode = value_of(permission_mode)});
  };
}

Runner declare_draft_ls(CLI::App& app) {
  CLI::Option* all =
      flag(app, "--all", "Every project, which is the default now; kept so older scripts run");
  CLI::Option* json = flag(app, "--json", kJsonHelp);
  CLI::Option* project =
      option(app, "--project", "Only this repo's drafts. Defaults to every draft")
          ->type_name("PROJECT");
  // The fields are filled by position. The first two are both bool, so swapping them would still
  // compile and would mix up --all and --json.
  return [=] { return run_draft_ls({all->count() > 0, json->count() > 0, path_of(project)}); };
}

// Shared by `draft rm` and `draft start`, which take the id that `draft new` prints.
CLI::Option* draft_id(CLI::App& app) {
  return option(app, "id", "The draft, as printed by `nolm draft ls`")->type_name("ID")->required();
}

}  // namespace

void declare_drafts(Commands& commands) {
  commands.add(
      {.path = "draft", .about = "Save tasks for later, list them, and start or remove them"});
  commands.add({.path = "draft new",
                .about = "Save a task for the user to start later. Nothing runs until it starts",
                .declare = declare_draft_new});
  commands.add({.path = "draft ls", .about = "List saved drafts", .declare = declare_draft_ls});
  commands.add(
      {.path = "draft rm", .about = "Delete a draft", .declare = [](CLI::App& app) -> Runner {
         CLI::Option* id = draft_id(app);
         return [=] { return run_draft_rm(id->as<std::string>()); };
       }});
  commands.add({.path = "draft start",
                .about = "Start a draft as a session. It leaves the draft list",
                .declare = [](CLI::App& app) -> Runner {
                  CLI::Option* id = draft_id(app);
                  return [=] { return run_draft_start(id->as<std::string>()); };
                }});
}

}  // namespace nolm::cli
