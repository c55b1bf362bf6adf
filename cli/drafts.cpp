#include "cli/drafts.h"

#include <utility>

#include "cli/output.h"
#include "cli/project.h"
#include "cli/values.h"
#include "cli/wire.h"
#include "protocol/request.h"

namespace nolm::cli {

namespace p = protocol;

Result<void> run_draft_new(const NewDraft& args) {
  p::CreateDraft request;
  request.prompt = args.prompt;
  request.project_path = resolve_project_path(args.project);
  request.model = args.model;
  request.effort = args.effort;
  request.harness = args.harness;
  request.parent_session_id = default_session();
  // Left null without --fast, for the app's default.
  if (args.fast) request.fast = true;
  request.base = args.base;
  request.permission_mode = args.permission_mode;
  auto saved = TRY(expect_answer<p::response::Draft>(send_request(std::move(request))));
  out(saved.draft.id + "\n");
  err("Saved a draft. It shows in the user's sidebar until started.\n");
  if (saved.warning) err(*saved.warning + "\n");
  return {};
}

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
    request.all = args.all;
  } else {
    request.all = true;
  }
  auto listed = TRY(expect_answer<p::response::Drafts>(send_request(std::move(request))));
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
  auto removed = TRY(expect_answer<p::response::Draft>(send_request(p::RemoveDraft{{id}})));
  err("Removed \"" + std::string(first_line(removed.draft.prompt)) + "\".\n");
  return {};
}

Result<void> run_draft_start(const std::string& id) {
  auto created =
      TRY(expect_answer<p::response::Created>(send_request(p::StartDraft{id, default_session()})));
  const p::SessionSummary& session = created.session;
  out(session.session_id + "\n");
  std::string line = "Started \"" + session.title + "\"" + machine_suffix(session);
  line += session.worktree_name ? " in worktree " + *session.worktree_name
                                : std::string(" in the project checkout");
  if (created.base_ref) line += ", based on " + *created.base_ref;
  err(line + "\n");
  return {};
}

}  // namespace nolm::cli
