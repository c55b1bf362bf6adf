#pragma once
// GitHub issues through gh: the runner that sorts gh's failures, the JSON
// query that learns which fields the installed gh refuses, the readers of
// gh's issue objects, and listing, viewing, closing and reopening.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "issues/issue_records.h"
#include "issues/unavailable.h"

namespace nolm::issues {

namespace asio = boost::asio;

template <class T>
using Outcome = std::expected<T, IssueUnavailable>;

// The fields a listed issue is read from; a card's view adds ",body".
inline constexpr std::string_view kIssueListFields =
    "number,title,url,state,assignees,author,labels,closedByPullRequestsReferences,createdAt,"
    "updatedAt,id,issueType";
inline constexpr std::string_view kIssueDetailFields =
    "number,title,body,url,state,assignees,author,labels,closedByPullRequestsReferences,"
    "createdAt,updatedAt,id,issueType,comments";
inline constexpr std::string_view kLinkedPrsField = "closedByPullRequestsReferences";

// ---------------------------------------------------------------- runner

// The data directory as text: every issue command runs gh there and names
// its repository itself.
asio::awaitable<Outcome<std::string>> gh_work_dir();

// gh missing (run_gh's not_found) or a text that names "gh auth login" or
// an "authentication token", in any case, is not_connected; any other
// failure is `other` with its text unchanged.
IssueUnavailable sort_gh_failure(const github::GhFailure& failure);
asio::awaitable<Outcome<std::string>> run_issue_gh(std::string folder,
                                                   std::vector<std::string> args);

struct GhJsonAnswer {
  std::string output;
  std::vector<std::string> left_out;  // asked for, refused by this gh, in asked order
};
// gh with `args` and "--json" and the fields this gh takes; a refusal teaches
// the process-wide memory and runs again, at most one run more than there
// are fields.
asio::awaitable<Outcome<GhJsonAnswer>> gh_json(std::string folder, std::vector<std::string> args,
                                               std::string fields);
// The fields a refusal text names (the quoted one, and the asked ones not
// under "Available fields:"); none for any other text.
std::optional<std::vector<std::string>> refused_json_fields(std::string_view text,
                                                            std::string_view asked);
std::string json_fields_arg(std::string_view fields, const std::vector<std::string>& names);
// A copy of what this gh is known to refuse.
std::vector<std::string> refused_gh_fields();

// The GitHub account as last found: none while nothing is known; inside it,
// none for "no account".
std::optional<std::optional<settings::TrackerAccount>> cached_github_account();
void remember_github_account(std::optional<settings::TrackerAccount> account);
// Empties the account and the refused fields (gh re-checked or reinstalled).
void forget_github_caches();

// ---------------------------------------------------------------- readers

// "https://" and the GitHub host (GH_HOST, else github.com).
std::string github_web_address();

std::optional<IssuePerson> parse_github_person(const nlohmann::json& user);
std::string github_label_color(const nlohmann::json& label);
std::optional<IssueLabel> github_issue_type(const nlohmann::json& type);
std::vector<IssueState> github_issue_states();
IssueState github_issue_state(const nlohmann::json& issue);
IssueComment parse_github_comment(const nlohmann::json& comment);
std::vector<IssueComment> parse_github_comments(const nlohmann::json& issue);
// None without a non-negative integer "number".
std::optional<Issue> parse_github_issue(const nlohmann::json& issue, std::string_view repo);
// One JSON value, white space after it allowed; `other` with the reader's
// message.
Outcome<nlohmann::json> parse_json_answer(std::string_view text);

std::vector<uint64_t> issue_numbers(const nlohmann::json& issues);
// One aliased query for the pull requests closing each of the numbers.
std::string linked_prs_query(const std::vector<uint64_t>& numbers);
void apply_linked_prs(nlohmann::json& issues, const nlohmann::json& answer);
// The linked pull requests of gh's issue objects, asked through GraphQL for
// a gh that refuses the field; failures only go to the log.
asio::awaitable<void> fill_linked_prs(std::string folder, std::string repo, nlohmann::json& issues);

// ---------------------------------------------------------------- operations

// `limit` already clamped to 1..250.
asio::awaitable<Outcome<std::vector<Issue>>> list_github_issues(IssueQuery query, uint32_t limit);
asio::awaitable<Outcome<IssueDetail>> fetch_github_issue(std::string reference);
asio::awaitable<Outcome<IssueDetail>> update_github_issue(std::string identifier,
                                                          std::optional<std::string> state_id,
                                                          std::optional<IssuePriority> priority);

struct GithubIssueView {
  Issue issue;
  std::optional<std::string> body;
};
// One issue with its body, as a card shows it.
asio::awaitable<Outcome<GithubIssueView>> view_github_issue(std::string repo, uint64_t number);

// gh's signed-in account, asked once and then remembered; none when gh is
// missing, signed out or failing.
asio::awaitable<std::optional<settings::TrackerAccount>> github_account();

}  // namespace nolm::issues
