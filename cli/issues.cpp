#include "cli/issues.h"

#include "cli/output.h"
#include "cli/values.h"
#include "cli/wire.h"
#include "protocol/request.h"

namespace nolm::cli {

Result<void> run_issue_link(const IssueLinkArgs& args, bool unlink) {
  std::vector<std::string> words = args.session_and_issues;
  const bool named_first = !words.empty() && has_session_id_shape(words.front());
  if (args.session && named_first) {
    return std::unexpected(std::string("name the session once: --session, or before the issues"));
  }
  std::optional<std::string> session;
  if (named_first) {
    session = words.front();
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
  if (words.size() > 1 && (args.title || args.url)) {
    return std::unexpected(std::string("--title and --url describe one issue, so name one"));
  }
  protocol::LinkIssues request{*session, {}, unlink};
  for (auto& word : words) request.issues.push_back({std::move(word), args.title, args.url});
  auto linked = TRY(expect_answer<protocol::response::Linked>(send_request(std::move(request))));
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

}  // namespace nolm::cli
