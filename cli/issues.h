#pragma once
// Tagging a session with the issues its work is against, and taking tags off.

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "cli/command.h"

namespace nolm::cli {

struct IssueLinkArgs {
  std::vector<std::string> session_and_issues;
  std::optional<std::string> session;
  std::optional<std::string> title;
  std::optional<std::string> url;
};

Result<void> run_issue_link(const IssueLinkArgs& args, bool unlink);

// The `issue` group and its commands, in help order.
void declare_issues(Commands& commands);

}  // namespace nolm::cli
