#include "issues/prompt_issues.h"

#include <algorithm>

#include "base/log.h"

namespace nolm::issues {

PromptIssues resolve_prompt_issues(const std::string& prompt,
                                   const std::vector<std::string>& picked) {
  PromptIssues out{.text = prompt, .links = {}};
  std::vector<std::string> refs;
  for (const auto& id : picked) {
    std::string ref = !id.empty() && id.front() == '#' ? id.substr(1) : id;
    if (ref.empty() || std::ranges::find(refs, ref) != refs.end()) continue;
    refs.push_back(std::move(ref));
  }
  std::string added;
  for (const auto& ref : refs) {
    log_line("[issue tag " + log_safe(ref) + "] issue lookups are not available in this build");
    if (prompt.find(ref) != std::string::npos) continue;
    if (!added.empty()) added += "\n";
    added += "#" + ref;
  }
  if (!added.empty()) out.text += "\n\n" + added;
  return out;
}

}  // namespace nolm::issues
