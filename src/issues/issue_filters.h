#pragma once
// The choices of the issue page's filters: Linear's teams, projects and
// workflow states, or the GitHub repositories of the user's projects with
// the chosen one's labels and issue types.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "issues/github_issues.h"
#include "issues/issue_records.h"

namespace nolm::issues {

namespace asio = boost::asio;

extern const std::string_view kLinearFiltersQuery;

// Teams, projects and every team's states, in one request.
asio::awaitable<Outcome<IssueFilters>> linear_issue_filters();
// The answered data read into the filters.
IssueFilters read_linear_filters(const nlohmann::json& data);

// Never fails: `folders` are the projects' folders in list order; each
// GitHub repository is listed once, where it first appears.
asio::awaitable<IssueFilters> github_issue_filters(std::vector<std::string> folders,
                                                   std::optional<std::string> repo);

// Both never fail: a failure logs "[github labels {}] {}" or
// "[github issue types {}] {}" and gives an empty list.
asio::awaitable<std::vector<IssueLabel>> github_labels(std::string repo);
asio::awaitable<std::vector<IssueLabel>> github_issue_types(std::string repo);
// Both at once, labels first.
asio::awaitable<std::pair<std::vector<IssueLabel>, std::vector<IssueLabel>>>
github_labels_and_issue_types(std::string repo);
// What gh printed, or its failure, read into the lists. A failed run or an
// answer that is not JSON is logged, and an issue-type answer with "errors"
// (logged as that member's compact JSON); a label answer that is not a list
// gives no labels and no line.
std::vector<IssueLabel> labels_from_gh(std::string_view repo, const Outcome<std::string>& listed);
std::vector<IssueLabel> issue_types_from_gh(std::string_view repo,
                                            const Outcome<std::string>& asked);
// The enabled issue types of a GraphQL answer (a node without "isEnabled"
// counts as enabled; one without a name is left out).
std::vector<IssueLabel> issue_types_from_answer(const nlohmann::json& answer);
extern const std::string_view kGithubIssueTypesQuery;

}  // namespace nolm::issues
