/*
 * Gathers the choices for the issue filters from two sources and gives both the same IssueFilters
 * shape. The Linear side sends one GraphQL request and reports its failures to the caller. The
 * GitHub side derives repositories from local folders and asks gh for labels and issue types side
 * by side, turning failures into empty lists. Running gh is kept apart from reading its answer, so
 * the *_from_gh functions work on plain text or a failure and need no process.
 */
#include "issues/issue_filters.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log.h"
#include "base/unicode.h"
#include "git/repo_queries.h"
#include "issues/credentials.h"
#include "issues/json_members.h"
#include "issues/linear.h"
#include "runtime/on_strand.h"

namespace nolm::issues {

namespace {

using Json = nlohmann::json;

// Sorted as if all lower case; names equal that way keep Linear's order.
std::vector<IssueOption> linear_id_names(const Json& data, const char* member_name) {
  // Nodes without an id are dropped, since an option could not be chosen without one; a missing
  // name is not checked.
  std::vector<IssueOption> out;
  for (const Json& node : graphql_nodes(data, member_name)) {
    std::string id = text_of(node, "id");
    if (id.empty()) continue;
    out.push_back({std::move(id), text_of(node, "name")});
  }
  // Stability matters here: "Core" and "core" compare equal and stay in the order they were
  // answered in.
  std::ranges::stable_sort(out, [](const IssueOption& a, const IssueOption& b) {
    return to_lower_unicode(a.name) < to_lower_unicode(b.name);
  });
  return out;
}

void log_failure(std::string_view what, std::string_view repo, std::string_view failure) {
  log_line("[" + std::string(what) + " " + log_safe(repo) + "] " + log_safe(failure));
}

}  // namespace

// Teams, projects and states are asked for without paging, so entries past these counts do not
// appear in the filters. The members named here are the ones read_linear_filters and its helpers
// look up; change both together.
const std::string_view kLinearFiltersQuery =
    "\nquery{\n"
    " teams(first:100){nodes{id key name states(first:50){nodes{id name type color position}}}}\n"
    " projects(first:100){nodes{id name}}}\n";

// Owner and name are GraphQL variables, so a repository name never becomes part of the query text.
// isEnabled is asked for because issue_types_from_answer filters on it.
const std::string_view kGithubIssueTypesQuery =
    "query($owner: String!, $name: String!) { repository(owner: $owner, name: $name) { "
    "issueTypes(first: 25) { nodes { name color isEnabled } } } }";

IssueFilters read_linear_filters(const Json& data) {
  IssueFilters out;
  out.teams = linear_id_names(data, "teams");
  out.projects = linear_id_names(data, "projects");
  // The teams are walked a second time because IssueOption has no room for the key. A team without
  // a key still shows up as an option but gets no states, and a repeated key keeps the last team's
  // states.
  for (const Json& team : graphql_nodes(data, "teams")) {
    std::string key = text_of(team, "key");
    if (!key.empty()) out.team_states[std::move(key)] = read_team_states(team);
  }
  return out;
}

asio::awaitable<Outcome<IssueFilters>> linear_issue_filters() {
  auto key = co_await linear_key();
  if (!key) co_return std::unexpected(unavailable::NotConnected{});
  auto data_or = co_await linear_graphql(*key, std::string(kLinearFiltersQuery), Json::object());
  auto data = CO_TRY(std::move(data_or));
  co_return read_linear_filters(data);
}

std::vector<IssueLabel> labels_from_gh(std::string_view repo, const Outcome<std::string>& listed) {
  std::vector<IssueLabel> out;
  // A failed run and unreadable JSON are folded into one Outcome, so a single branch below logs
  // either.
  auto labels =
      listed ? parse_json_answer(*listed) : Outcome<Json>(std::unexpected(listed.error()));
  if (!labels) {
    log_failure("github labels", repo, diagnostic(labels.error()));
    return out;
  }
  if (!labels->is_array()) return out;
  for (const Json& label : *labels) {
    std::string name = text_of(label, "name");
    if (name.empty()) continue;
    // The name is moved out first, which is fine because the colour is read from the label and not
    // from the name.
    out.push_back({std::move(name), github_label_color(label)});
  }
  return out;
}

std::vector<IssueLabel> issue_types_from_gh(std::string_view repo,
                                            const Outcome<std::string>& asked) {
  std::vector<IssueLabel> out;
  auto answer = asked ? parse_json_answer(*asked) : Outcome<Json>(std::unexpected(asked.error()));
  if (!answer) {
    log_failure("github issue types", repo, diagnostic(answer.error()));
    return out;
  }
  // An older host that knows no issue types answers with "errors".
  if (const Json* errors = member(*answer, "errors")) {
    log_failure("github issue types", repo, errors->dump());
    return out;
  }
  return issue_types_from_answer(*answer);
}

std::vector<IssueLabel> issue_types_from_answer(const Json& answer) {
  std::vector<IssueLabel> out;
  const Json* nodes = answer.is_object() ? &answer : nullptr;
  // The walk has no early exit: once a step is missing, the pointer stays unusable through the
  // remaining steps and is judged once, after the loop. An answer that is no object starts out
  // null.
  for (const char* step : {"data", "repository", "issueTypes", "nodes"})
    nodes = member(nodes, step);
  if (!nodes || !nodes->is_array()) return out;
  for (const Json& node : *nodes) {
    const Json* enabled = member(node, "isEnabled");
    // Only an explicit false hides a type; a missing or non-boolean member lets it through.
    if (enabled && enabled->is_boolean() && !enabled->get<bool>()) continue;
    if (auto type = github_issue_type(node)) out.push_back(std::move(*type));
  }
  return out;
}

// gh runs in the data directory; without one there is nothing to ask and
// nothing of gh's to report, so the lists are quietly empty.
asio::awaitable<std::vector<IssueLabel>> github_labels(std::string repo) {
  auto folder = co_await gh_work_dir();
  if (!folder) co_return std::vector<IssueLabel>{};
  std::vector<std::string> args = {"label",  "list",       "-R",      repo,
                                   "--json", "name,color", "--limit", "100"};
  // repo is this coroutine's own copy, so the view handed to labels_from_gh outlives the wait for
  // gh.
  co_return labels_from_gh(repo, co_await run_issue_gh(*folder, std::move(args)));
}

asio::awaitable<std::vector<IssueLabel>> github_issue_types(std::string repo) {
  auto folder = co_await gh_work_dir();
  // Split at the first "/": "acme/app" gives owner "acme" and name "app". Text without a slash
  // cannot fill both variables, so gh is not run.
  const size_t slash = repo.find('/');
  if (!folder || slash == std::string::npos) co_return std::vector<IssueLabel>{};
  std::vector<std::string> args = {"api", "graphql",
                                   "-f",  "query=" + std::string(kGithubIssueTypesQuery),
                                   "-f",  "owner=" + repo.substr(0, slash),
                                   "-f",  "name=" + repo.substr(slash + 1)};
  co_return issue_types_from_gh(repo, co_await run_issue_gh(*folder, std::move(args)));
}

asio::awaitable<std::pair<std::vector<IssueLabel>, std::vector<IssueLabel>>>
github_labels_and_issue_types(std::string repo) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The && operator waits for both and yields the results in operand order, which the structured
  // binding relies on. Each call takes its own copy of repo.
  auto [labels, types] =
      co_await runtime::on_strand(github_labels(repo) && github_issue_types(repo));
  co_return std::pair{std::move(labels), std::move(types)};
}

asio::awaitable<IssueFilters> github_issue_filters(std::vector<std::string> folders,
                                                   std::optional<std::string> repo) {
  IssueFilters out;
  std::vector<std::string> repos;
  for (const std::string& folder : folders) {
    auto remote = co_await git::github_remotes(folder);
    // A linear search instead of a set keeps the order of first appearance, so two folders of one
    // repository give one entry, at the first folder's place.
    if (remote && std::ranges::find(repos, *remote) == repos.end()) repos.push_back(*remote);
  }
  // The chosen repository is not compared with the ones found, so its labels load even when no
  // folder points to it.
  if (repo && !repo->empty()) {
    auto [labels, types] = co_await github_labels_and_issue_types(*repo);
    out.labels = std::move(labels);
    out.issue_types = std::move(types);
  }
  for (const std::string& r : repos) {
    // GitHub has no teams here, so the repository name serves as option id, as shown name and as
    // the key into team_states.
    out.teams.push_back({r, r});
    out.team_states[r] = github_issue_states();
  }
  co_return out;
}

}  // namespace nolm::issues
