/*
 * Turns the issue link and unlink commands into one request to the app, told apart by a flag. Each
 * declaration returns a runner that later hands the parsed options to run_issue_link, which
 * settles the session, checks the words, sends them and prints the issues in the answer.
 */
#include "cli/issues.h"

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/output.h"
#include "cli/values.h"
#include "cli/wire.h"
#include "protocol/request.h"

namespace nolm::cli {

Result<void> run_issue_link(const IssueLinkArgs& args, bool unlink) {
  std::vector<std::string> words = args.session_and_issues;
  // The first word counts as the session only when it has the shape of a session id. Otherwise it
  // is an issue like the rest, and the session comes from --session or the default.
  const bool named_first = !words.empty() && has_session_id_shape(words.front());
  if (args.session && named_first) {
    return std::unexpected(std::string("name the session once: --session, or before the issues"));
  }
  std::optional<std::string> session;
  if (named_first) {
    session = words.front();
    // Taken out so that only issues are left, and a session named with no issue after it fails the
    // check for empty words below.
    words.erase(words.begin());
  } else {
    session = session_or_default(args.session);
  }
  if (!session) {
    return std::unexpected(std::string(
        "no session named, and NOLM_SESSION_ID is not set: name the session, as printed by `nolm "
        "session ls`"));
  }
  if (words.empty()) return std::unexpected(std::string("name at least one issue, like NOL-53"));
  // The loop below copies the title and the address into each issue, so with two issues both would
  // carry the same ones.
  if (words.size() > 1 && (args.title || args.url)) {
    return std::unexpected(std::string("--title and --url describe one issue, so name one"));
  }
  protocol::LinkIssues request{*session, {}, unlink};
  for (auto& word : words) request.issues.push_back({std::move(word), args.title, args.url});
  auto linked = TRY(expect_answer<protocol::response::Linked>(send_request(std::move(request))));
  // An empty list is a success with a notice, not an error.
  if (linked.issues.empty()) {
    err("No issues on this session.\n");
    return {};
  }
  std::string lines;
  for (const auto& issue : linked.issues)
    lines += issue.identifier + ": " + issue.title + "  " + issue.url + "\n";
  out(lines);
  return {};
}

namespace {

Runner declare_issue_link(CLI::App& app, bool unlink) {
  CLI::Option* issues = option(app, "issues", "Issue identifiers, like NOL-53 or owner/repo#12")
                            ->type_name("ISSUE")
                            ->required()
                            ->expected(1, -1)
                            ->allow_extra_args();
  CLI::Option* session =
      option(app, "--session",
             "The session to tag, as printed by `nolm session ls`. Defaults to the session "
             "running this command")
          ->type_name("SESSION");
  CLI::Option* title =
      option(app, "--title", "The issue's title, so the tag reads as more than an identifier")
          ->type_name("TITLE");
  CLI::Option* url =
      option(app, "--url", "The issue's web address, so the tag becomes a link")->type_name("URL");
  // The options are captured as pointers and read only when the runner is called, as they hold no
  // values until the command line is parsed.
  return [=] {
    return run_issue_link(
        {issues->as<std::vector<std::string>>(), value_of(session), value_of(title), value_of(url)},
        unlink);
  };
}

}  // namespace

void declare_issues(Commands& commands) {
  commands.add({.path = "issue", .about = "Tag a session with the issue its work is against"});
  commands.add({.path = "issue link",
                .about = "Tag a session with one or more issues",
                .declare = [](CLI::App& app) { return declare_issue_link(app, false); }});
  commands.add({.path = "issue unlink",
                .about = "Remove issues from a session. The issues themselves are untouched",
                .declare = [](CLI::App& app) { return declare_issue_link(app, true); }});
}

}  // namespace nolm::cli
