#pragma once
// The GitHub issue listings of the tests and the gh arguments each runs
// with once the refused fields are learnt (between "-R OWNER/NAME" and
// "--json"): the same table in process and over the link.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nolm::testing {

struct GithubListCase {
  const char* name;
  nlohmann::json query;  // without tracker and repository
  uint64_t limit;
  std::vector<std::string> middle;
};

inline std::vector<GithubListCase> github_list_cases() {
  return {
      {"assigned by default",
       nlohmann::json::object(),
       30,
       {"--limit", "30", "--state", "open", "--assignee", "@me", "--search", "sort:created-desc"}},
      {"created, a label, a type in quotes, limit 0",
       {{"text", "crash"},
        {"scope", "created"},
        {"label", "needs triage"},
        {"issueType", "\"Bug\""}},
       0,
       {"--limit", "1", "--state", "open", "--author", "@me", "--label", "needs triage", "--search",
        "crash sort:created-desc type:\"Bug\""}},
      {"all, settled, its own sort, a type of quotes only, an empty label, limit 1000",
       {{"text", " crash sort:updated-asc "},
        {"scope", "all"},
        {"label", ""},
        {"issueType", "\"\""},
        {"settled", true}},
       1000,
       {"--limit", "250", "--state", "closed", "--search", "crash sort:updated-asc"}},
  };
}

}  // namespace nolm::testing
