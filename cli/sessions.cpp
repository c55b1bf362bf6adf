#include "cli/sessions.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <variant>

#include "cli/listed_json.h"
#include "cli/output.h"
#include "cli/project.h"
#include "cli/wire.h"
#include "json/utf8.h"
#include "protocol/request.h"

namespace nolm::cli {

namespace {

using protocol::Response;

// `text` cut to `width` characters, or padded with spaces to it.
void column(std::string& row, std::string_view text, size_t width, bool cut) {
  size_t characters = 0;
  size_t i = 0;
  while (i < text.size() && (!cut || characters < width)) {
    i += json::utf8_step(text, i).length;
    ++characters;
  }
  row.append(text.substr(0, i));
  if (!cut) row.append(text.substr(i));
  if (characters < width) row.append(width - characters, ' ');
}

// All of `text` to `fd`; as with any other output, a failed write is not
// reported.
void write_to(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Result<void> run_session_new(const New& args) {
  protocol::CreateSession request;
  request.prompt = args.prompt;
  request.project_path = resolve_project_path(args.project);
  request.model = args.model;
  request.effort = args.effort;
  request.harness = args.harness;
  request.parent_session_id = default_session();
  request.base = args.base;
  request.title = args.title;
  request.issues = args.issues;
  // Null, not false, without --fast: the app applies the caller's setting.
  if (args.fast) request.fast = true;
  request.hidden = args.hidden;
  request.no_worktree = args.no_worktree;
  request.permission_mode = args.permission_mode;
  auto created = TRY(expect_answer<protocol::response::Created>(send_request(std::move(request))));
  const protocol::SessionSummary& session = created.session;
  out(session.session_id + "\n");
  std::string line = "Started \"" + session.title + "\"" + machine_suffix(session);
  if (session.worktree_name) {
    line += " in worktree " + *session.worktree_name;
  } else {
    line += " in " + session.cwd + ", no worktree";
  }
  if (created.base_ref) {
    line += session.branch == created.base_ref ? ", on branch " : ", based on ";
    line += *created.base_ref;
  }
  err(line + "\n");
  if (args.no_worktree && session.worktree_name) {
    err("This Nolm app does not know --no-worktree, so the session runs in a worktree. Update the "
        "Nolm app.\n");
  }
  if (args.hidden && !session.hidden) {
    err("This Nolm app does not know --hidden, so the session shows in the sidebar. Update the "
        "Nolm app.\n");
  }
  if (created.warning) err(*created.warning + "\n");
  return {};
}

std::string session_row(const protocol::SessionSummary& session) {
  std::string row = session.session_id + "  ";
  column(row, session.status, 12, false);
  row += ' ';
  column(row, session.title, 40, true);
  row += "  ";
  column(row, session.branch ? *session.branch : "-", 24, false);
  if (session.parent_session_id) row += "  spawned by " + *session.parent_session_id;
  if (session.hidden) row += "  hidden";
  row += machine_suffix(session);
  row += '\n';
  return row;
}

Result<void> run_session_ls(const Ls& args) {
  protocol::ListSessions request;
  // Every project is listed with --all, whatever projectPath says, so the
  // repository of the current folder is not looked for.
  if (!args.all || args.project) request.project_path = resolve_project_path(args.project);
  request.parent_session_id = default_session();
  request.all = args.all;
  protocol::response::Listed listed;
  if (args.json) {
    std::string answer = TRY(send_request_text(std::move(request)));
    if (auto straight = listed_json(answer)) {
      for (const auto& machine : straight->unanswered) err("Not listed: " + machine + "\n");
      // Straight to the descriptor, after what stdio holds.
      std::fflush(stdout);
      write_to(STDOUT_FILENO, straight->text);
      return {};
    }
    listed = TRY(expect_answer<protocol::response::Listed>(parse_answer(answer)));
  } else {
    listed = TRY(expect_answer<protocol::response::Listed>(send_request(std::move(request))));
  }
  for (const auto& machine : listed.unanswered) err("Not listed: " + machine + "\n");
  if (args.json) {
    print_json_list(listed.sessions);
    return {};
  }
  if (listed.sessions.empty()) {
    err("No sessions.\n");
    return {};
  }
  std::string rows;
  for (const auto& session : listed.sessions) rows += session_row(session);
  out(rows);
  return {};
}

Result<void> run_session_send(const Send& args) {
  protocol::SendMessage request;
  request.session_id = args.session_id;
  request.prompt = args.prompt;
  request.from_session_id = default_session();
  auto sent = TRY(expect_answer<protocol::response::Sent>(send_request(std::move(request))));
  err(sent.queued ? "Queued — the session is mid-turn and will pick it up.\n" : "Delivered.\n");
  return {};
}

}  // namespace nolm::cli
