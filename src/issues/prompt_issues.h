#pragma once
// The issues a message names or that were picked for it. Least form: only
// picked issues count, and without the trackers' lookups each is added to
// the message as its bare reference, with no link.

#include <string>
#include <vector>

#include "records/issue_ref.h"

namespace nolm::issues {

struct PromptIssues {
  std::string text;
  std::vector<records::IssueRef> links;
};

// Never fails: a lookup that fails is reported as "[issue tag {}] {}".
PromptIssues resolve_prompt_issues(const std::string& prompt,
                                   const std::vector<std::string>& picked);

}  // namespace nolm::issues
