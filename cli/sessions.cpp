/*
 * Starts, lists and messages sessions by sending a request for each command and printing the
 * answer. A declare function adds the options and returns a closure; once the command line is
 * parsed, the closure fills an argument struct and calls the matching run function. Session ids,
 * rows and JSON go to standard output and remarks to standard error, so that scripts can capture
 * the first alone. For commands that take a prompt, keep_dashed_prompts rearranges the words so
 * that the parser does not take a prompt for an option.
 */
#include "cli/sessions.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <variant>

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/listed_json.h"
#include "cli/manage.h"
#include "cli/output.h"
#include "cli/project.h"
#include "cli/root.h"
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
  // Counts characters, not bytes, so a two-byte "é" takes one place. With `cut` false the whole
  // text passes, and a value longer than `width` pushes the rest of the row to the right instead
  // of losing its end.
  while (i < text.size() && (!cut || characters < width)) {
    i += json::utf8_step(text, i).length;
    ++characters;
  }
  row.append(text.substr(0, i));
  if (!cut) row.append(text.substr(i));
  // "running" in a column of 12 gets 5 spaces; a text that fills the width gets none.
  if (characters < width) row.append(width - characters, ' ');
}

// All of `text` to `fd`; as with any other output, a failed write is not
// reported.
void write_to(int fd, std::string_view text) {
  // write may take only part of the text, so each round drops what went out and tries the rest.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 ends the loop too, as trying again might never make progress.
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
  // The session this command is called from. The listing passes the same value, and a sent message
  // gives it as its sender.
  request.parent_session_id = default_session();
  request.base = args.base;
  request.title = args.title;
  request.issues = args.issues;
  // Null, not false, without --fast: the app applies the caller's setting.
  if (args.fast) request.fast = true;
  request.hidden = args.hidden;
  request.no_worktree = args.no_worktree;
  request.permission_mode = args.permission_mode;
  // From here on the session exists, so what follows only reports and does not fail the command.
  auto created = TRY(expect_answer<protocol::response::Created>(send_request(std::move(request))));
  const protocol::SessionSummary& session = created.session;
  // The id stands alone on standard output, so `id=$(nolm session new ...)` captures it without
  // the remarks.
  out(session.session_id + "\n");
  std::string line = "Started \"" + session.title + "\"" + machine_suffix(session);
  if (session.worktree_name) {
    line += " in worktree " + *session.worktree_name;
  } else {
    line += " in " + session.cwd + ", no worktree";
  }
  if (created.base_ref) {
    // When the session's branch is the base itself, it works on that branch: ", on branch fix-a".
    // Otherwise it has a branch of its own: ", based on origin/main".
    line += session.branch == created.base_ref ? ", on branch " : ", based on ";
    line += *created.base_ref;
  }
  err(line + "\n");
  // The answer is compared with what was asked, because a session can come back as created
  // although the option had no effect. The same goes for --hidden below.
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

// The title is cut at 40 characters so that the branches line up, while status and branch are kept
// whole. What applies only to some sessions comes after the columns, so it does not shift them.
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
  request.project_path = resolve_project_path(args.project);
  request.parent_session_id = default_session();
  request.all = args.all;
  protocol::response::Listed listed;
  // For JSON the raw answer is kept as text, so that the list can go out without being parsed into
  // sessions and written again.
  if (args.json) {
    std::string answer = TRY(send_request_text(std::move(request)));
    if (auto straight = listed_json(answer)) {
      // Machines that did not answer are named on standard error, so standard output stays plain
      // JSON. The list of the others is still a success.
      for (const auto& machine : straight->unanswered) err("Not listed: " + machine + "\n");
      // Straight to the descriptor, after what stdio holds.
      std::fflush(stdout);
      write_to(STDOUT_FILENO, straight->text);
      return {};
    }
    // listed_json found nothing to pass on. The answer already received is parsed in full, and the
    // request is not sent a second time.
    listed = TRY(expect_answer<protocol::response::Listed>(parse_answer(answer)));
  } else {
    listed = TRY(expect_answer<protocol::response::Listed>(send_request(std::move(request))));
  }
  for (const auto& machine : listed.unanswered) err("Not listed: " + machine + "\n");
  // Comes before the check for an empty list, so a JSON reader gets its output even with no
  // sessions, not the "No sessions." remark.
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
  // Both outcomes are a success. The line goes to standard error, and standard output stays empty.
  err(sent.queued ? "Queued — the session is mid-turn and will pick it up.\n" : "Delivered.\n");
  return {};
}

namespace {

Runner declare_session_new(CLI::App& app) {
  CLI::Option* prompt = option(app, "prompt",
                               "What the session should work on. Write it for someone who has not "
                               "read your conversation — the new session inherits no context")
                            ->type_name("PROMPT")
                            ->required();
  CLI::Option* project = option(app, "--project",
                                "Repo to run in. Defaults to the calling session's project, or the "
                                "git repo of the current directory. With --no-worktree, any "
                                "folder; `~` is the home folder of the machine that runs it")
                             ->type_name("PROJECT");
  CLI::Option* no_worktree = flag(
      app, "--no-worktree",
      "Run in the project folder as it is, with no worktree or branch: the repo's own checkout, "
      "or a folder that is no repo. For work that changes no repo, such as setting up a machine "
      "or research");
  CLI::Option* model = option(app, "--model",
                              "A model alias the harness knows, like opus or sonnet on "
                              "claude_code. Defaults to the calling session's model")
                           ->type_name("MODEL");
  CLI::Option* effort = option(app, "--effort",
                               "low, medium, high, xhigh, max or ultra. Defaults to the calling "
                               "session's effort, then the model's own")
                            ->type_name("EFFORT");
  CLI::Option* harness =
      option(app, "--harness", "Which agent runs it: claude_code, codex, pi, fx, grok or opencode")
          ->type_name("HARNESS");
  CLI::Option* base =
      option(app, "--base",
             "Base the new session's worktree on existing work: a session id, a branch, or "
             "any git ref. A branch is worked on by its own name, fetched first; a session "
             "or other ref gets a branch of its own. Committed work only. Defaults to "
             "origin/<default>")
          ->type_name("SESSION|REF");
  CLI::Option* from = option(app, "--from", "")->type_name("SESSION|REF")->group("");
  CLI::Option* title =
      option(app, "--title", "The session's title. Without it one is generated from the prompt")
          ->type_name("TITLE");
  // TakeAll keeps each repeat: `--issue A --issue B` gives both, in that order.
  CLI::Option* issue =
      option(app, "--issue", "The issue this work is against, like NOL-53. Repeat for several")
          ->type_name("ISSUE")
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  CLI::Option* fast = flag(app, "--fast",
                           "Run at the agent's faster tier, which costs more usage. Defaults to "
                           "the calling session's setting when the agent is the same");
  CLI::Option* permission_mode =
      option(app, "--permission-mode",
             "auto, manual (ask every time), plan or bypassPermissions. Defaults to the "
             "calling session's, or auto when a bot or its task is calling")
          ->type_name("MODE");
  CLI::Option* hidden = flag(
      app, "--hidden",
      "Keep the session out of the sidebar. It shows only in the calling session's crew, where "
      "the user can still open it or show it in the sidebar. Needs a calling session");
  // The parser itself refuses --no-worktree together with --base, since a base has no meaning
  // without a worktree.
  no_worktree->excludes(base);
  // --from is --base's hidden old name. Through excludes() it showed in the
  // help as a nameless entry, placed by the options' addresses, and its
  // refusal named nothing: a hidden option has no name of its own.
  app.parse_complete_callback([no_worktree, base, from] {
    // Runs once parsing is complete, when the counts are final. `--base a --from b` stops here
    // with an error that names both options.
    for (CLI::Option* other : {no_worktree, base})
      if (other->count() > 0 && from->count() > 0)
        throw CLI::ExcludesError(other->get_name(), "--from");
  });
  // Captures the option pointers by value and reads them only when run, as their values are not
  // there before parsing.
  return [=] {
    New args;
    args.prompt = prompt->as<std::string>();
    if (auto folder = value_of(project)) args.project = std::filesystem::path(*folder);
    args.no_worktree = no_worktree->count() > 0;
    args.model = value_of(model);
    args.effort = value_of(effort);
    args.harness = value_of(harness);
    args.base = value_of(base);
    // The two cannot both be present, since the callback above has refused that, so neither hides
    // the other.
    if (!args.base) args.base = value_of(from);
    args.title = value_of(title);
    // Without --issue the list stays empty.
    if (issue->count() > 0) args.issues = issue->as<std::vector<std::string>>();
    args.fast = fast->count() > 0;
    args.permission_mode = value_of(permission_mode);
    args.hidden = hidden->count() > 0;
    return run_session_new(args);
  };
}

Runner declare_session_ls(CLI::App& app) {
  CLI::Option* all = flag(app, "--all", "Every project, not just this one");
  CLI::Option* json = flag(app, "--json", kJsonHelp);
  CLI::Option* project = option(app, "--project",
                                "Repo to list. Defaults to the calling session's project, or the "
                                "git repo of the current directory")
                             ->type_name("PROJECT");
  return [=] {
    Ls args;
    args.all = all->count() > 0;
    args.json = json->count() > 0;
    if (auto folder = value_of(project)) args.project = std::filesystem::path(*folder);
    return run_session_ls(args);
  };
}

Runner declare_session_send(CLI::App& app) {
  CLI::Option* session_id =
      option(app, "session_id", "The session to send to, as printed by `nolm session ls`")
          ->type_name("SESSION_ID")
          ->required();
  CLI::Option* prompt =
      option(app, "prompt", "The message. Write it for someone who cannot see your conversation")
          ->type_name("PROMPT")
          ->required();
  return [=] {
    // Both fields are strings filled by position, so swapping them would still compile: the
    // session id comes first.
    return run_session_send(Send{session_id->as<std::string>(), prompt->as<std::string>()});
  };
}

// Whether `arg` reads as options of `app`: a known long name, or short
// names that are flags but for a last one that takes the rest as its value.
bool reads_as_option(CLI::App& app, const std::string& arg) {
  // "--model=opus" is looked up as "--model". A long word that names no option, such as "--verbose
  // is broken", is left to be a prompt.
  if (arg.starts_with("--")) return named_option(app, arg.substr(0, arg.find('='))) != nullptr;
  // Letters are read from left to right. A flag lets the next one be checked, an option with a
  // value ends the search as the rest belongs to it, and an unknown letter makes the whole word no
  // option: "- fix this" fails at the space.
  for (size_t i = 1; i < arg.size(); ++i) {
    const CLI::Option* opt = named_option(app, std::string("-") + arg[i]);
    if (!opt) return false;
    if (opt->get_expected_min() > 0) return true;
  }
  return arg.size() > 1;
}

// A prompt that begins with "-" and is no option of its command stands as
// it is: from the first such word on, the command's positional words move
// behind a "--" (in their order), its options stay before it.
void keep_dashed_prompts(CLI::App& app, std::string_view, std::vector<std::string>& args,
                         size_t first) {
  // The words before `first` are kept as they are; only those from there on are sorted.
  std::vector<std::string> before(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(first));
  std::vector<std::string> positional;
  bool moving = false;
  for (size_t i = first; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A "--" that was typed ends the sorting: all behind it is positional, even what looks like an
    // option. The mark itself is not copied, as one is added again below.
    if (arg == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        args.end());
      break;
    }
    // A lone "-" is an ordinary word.
    const bool dashed = arg.size() > 1 && arg[0] == '-';
    if (dashed && reads_as_option(app, arg)) {
      before.push_back(arg);
      // A value given as a word of its own moves along unexamined, so in `--title -x` the "-x"
      // stays with its option and is not taken for a prompt.
      const CLI::Option* opt = named_option(app, arg);
      // The value of a long option given apart.
      if (opt && opt->get_expected_min() > 0 && i + 1 < args.size()) before.push_back(args[++i]);
      continue;
    }
    // Stays on once set, so that later positional words follow in their order. `new "-1 is wrong"
    // --fast` becomes `new --fast -- "-1 is wrong"`: no option is called "-1", and --fast is still
    // read as one.
    if (dashed) moving = true;
    (moving ? positional : before).push_back(arg);
  }
  // Nothing had to move, so `args` keeps its original form.
  if (positional.empty()) return;
  before.push_back("--");
  before.insert(before.end(), positional.begin(), positional.end());
  args = std::move(before);
}

}  // namespace

// Only the commands with a prompt have an arrange step; the listing takes no free text.
void declare_sessions(Commands& commands) {
  commands.add(
      {.path = "session", .about = "Start, list and message sessions, and settle or rename them"});
  commands.add({.path = "session new",
                .about = "Start a new session working on a prompt",
                .arrange = keep_dashed_prompts,
                .declare = declare_session_new});
  commands.add({.path = "session ls", .about = "List sessions", .declare = declare_session_ls});
  commands.add({.path = "session send",
                .about = "Send a message into a session that already exists",
                .arrange = keep_dashed_prompts,
                .declare = declare_session_send});
  declare_session_changes(commands);
}

// The old names need the arrange step as well: without it, a prompt beginning with a dash would
// work under `session send` and fail under `send`.
void declare_old_session_spellings(Commands& commands) {
  commands.add({.path = "new",
                .hidden = true,
                .arrange = keep_dashed_prompts,
                .declare = declare_session_new});
  commands.add({.path = "ls", .hidden = true, .declare = declare_session_ls});
  commands.add({.path = "send",
                .hidden = true,
                .arrange = keep_dashed_prompts,
                .declare = declare_session_send});
}

}  // namespace nolm::cli
