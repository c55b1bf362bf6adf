#pragma once
// Linear through its GraphQL API: the one request every Linear step sends,
// the readers of its issue nodes, the filter and update inputs, and
// listing, fetching and changing issues.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "issues/github_issues.h"
#include "issues/issue_records.h"

namespace nolm::issues {

struct LinearEndpoint {
  std::string url = "https://api.linear.app/graphql";
  std::chrono::milliseconds limit = std::chrono::seconds(20);
  // An answer beyond this is not read on.
  std::size_t max_answer = std::size_t{16} << 20;
  // Where Linear keeps the files of issues; only addresses there are fetched.
  std::string upload_host = "uploads.linear.app";
};
// NOLM_LINEAR_URL and NOLM_LINEAR_UPLOAD_HOST when the program started with
// them set, else Linear's own.
LinearEndpoint linear_endpoint();
// Tests point the program at a fake this way.
void set_linear_endpoint(LinearEndpoint endpoint);

// A key that would end its header line or start another never goes out.
bool fits_in_header(std::string_view key);
// "Linear answered 500 Internal Server Error".
IssueUnavailable linear_status_failure(long status);

// The "data" of Linear's answer (null when it has none), or why there is
// none: unauthorized (401, 403, an error naming authentication), offline
// (nothing answered), other (the error's message, a status text).
asio::awaitable<Outcome<nlohmann::json>> linear_graphql(std::string key, std::string query,
                                                        nlohmann::json variables);

// The documents, as sent.
extern const std::string_view kLinearViewerQuery;
extern const std::string_view kLinearListQuery;
extern const std::string_view kLinearIssueByIdQuery;
extern const std::string_view kLinearIssueByKeyQuery;
extern const std::string_view kLinearUpdateMutation;

// ---------------------------------------------------------------- readers

std::optional<IssuePerson> read_linear_person(const nlohmann::json* user);
IssueState read_linear_state(const nlohmann::json* state);
// The team's states with an id, by kind and then position.
std::vector<IssueState> read_team_states(const nlohmann::json& team);
IssuePriority linear_priority(const nlohmann::json* number);
// The number of a pull request on the GitHub web address, none otherwise.
std::optional<uint32_t> github_pull_number(std::string_view url);
// None without a non-empty "identifier".
std::optional<Issue> parse_linear_issue(const nlohmann::json& node);
IssueComment parse_linear_comment(const nlohmann::json& comment);
Outcome<IssueDetail> parse_linear_issue_detail(const nlohmann::json& node, std::string_view asked);
std::optional<std::string> linear_error_message(const nlohmann::json& answer);
std::vector<nlohmann::json> graphql_nodes(const nlohmann::json& value, const char* member);
nlohmann::json linear_issue_filter(const IssueQuery& query);
std::optional<nlohmann::json> linear_update_input(const std::optional<std::string>& state_id,
                                                  const std::optional<IssuePriority>& priority);

// ---------------------------------------------------------------- operations

asio::awaitable<Outcome<std::vector<Issue>>> list_linear_issues(std::string key, IssueQuery query,
                                                                uint32_t limit);
asio::awaitable<Outcome<IssueDetail>> fetch_linear_issue(std::string key,
                                                         std::optional<std::string> id,
                                                         std::string identifier);
asio::awaitable<Outcome<IssueDetail>> update_linear_issue(std::string key, std::string id,
                                                          std::string identifier,
                                                          std::optional<std::string> state_id,
                                                          std::optional<IssuePriority> priority);

}  // namespace nolm::issues
