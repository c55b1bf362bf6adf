/*
 * Answers the issue commands by moving the decoded arguments into the issues calls and returning
 * what those give. Only the filter listing does work of its own: it picks a tracker and, for
 * GitHub, first gathers the project folders. Connecting and disconnecting fail with a message,
 * while reading and changing issues fail with an IssueUnavailable value that keeps its structure
 * up to the encoder. issue_rows binds the bodies to their command names.
 */
#include "dispatch/issue_bodies.h"

#include "dispatch/common_args.h"
#include "dispatch/issue_args.h"
#include "dispatch/rows.h"
#include "issues/commands.h"
#include "issues/issue_assets.h"
#include "issues/issue_filters.h"
#include "projects/projects.h"

namespace nolm::dispatch {

namespace {

asio::awaitable<Result<issues::Integrations>> connect_linear_body(ConnectLinearArgs a) {
  co_return co_await issues::connect_linear(std::move(a.key));
}

asio::awaitable<Result<issues::Integrations>> disconnect_linear_body(EmptyArgs) {
  co_return co_await issues::disconnect_linear();
}

// With no error side in its type, this body has no way to return a failure; connect and disconnect
// give the same Integrations value inside a Result.
asio::awaitable<issues::Integrations> get_integrations_body(EmptyArgs) {
  co_return co_await issues::get_integrations();
}

asio::awaitable<std::expected<std::vector<issues::Issue>, issues::IssueUnavailable>>
list_issues_body(ListIssuesArgs a) {
  co_return co_await issues::list_issues(std::move(a.query), a.limit);
}

asio::awaitable<std::expected<issues::IssueDetail, issues::IssueUnavailable>> get_issue_body(
    GetIssueArgs a) {
  co_return co_await issues::get_issue(std::move(a.identifier), std::move(a.id));
}

asio::awaitable<std::expected<issues::IssueDetail, issues::IssueUnavailable>> update_issue_body(
    UpdateIssueArgs a) {
  // The strings are moved because the record is not used again; priority is simply copied.
  co_return co_await issues::update_issue(std::move(a.identifier), std::move(a.id),
                                          std::move(a.state_id), a.priority);
}

asio::awaitable<std::expected<std::vector<records::IssueRef>, issues::IssueUnavailable>>
unlink_issue_body(UnlinkIssueArgs a) {
  co_return co_await issues::unlink_issue(std::move(a.session_id), std::move(a.key));
}

// An unreadable project list lists no repositories.
asio::awaitable<std::expected<issues::IssueFilters, issues::IssueUnavailable>>
list_issue_filters_body(ListIssueFiltersArgs a) {
  // Linear is settled before the project list is loaded, so neither the folders nor a.repo has any
  // effect on its filters. Any other tracker value falls through to the GitHub path.
  if (a.tracker == records::IssueTracker::Linear) co_return co_await issues::linear_issue_filters();
  std::vector<std::string> folders;
  // The list is dereferenced only if the load succeeded. After a failed load folders stays empty
  // and the GitHub call is still made. Projects at /w/a and /w/b give folders holding those two
  // paths in the same order.
  if (auto projects = co_await projects::load_projects()) {
    for (const auto& p : *projects) folders.push_back(p.path);
  }
  co_return co_await issues::github_issue_filters(std::move(folders), std::move(a.repo));
}

asio::awaitable<std::expected<issues::IssueAsset, issues::IssueUnavailable>> fetch_issue_asset_body(
    FetchIssueAssetArgs a) {
  co_return co_await issues::fetch_issue_asset(std::move(a.url));
}

}  // namespace

std::span<const Row> issue_rows() {
  // The span only points at these rows, so they must outlive the call.
  static const Row rows[] = {
      {"connect_linear", connect_linear_body},
      {"disconnect_linear", disconnect_linear_body},
      {"get_integrations", get_integrations_body},
      {"list_issues", list_issues_body},
      {"get_issue", get_issue_body},
      {"update_issue", update_issue_body},
      {"unlink_issue", unlink_issue_body},
      {"list_issue_filters", list_issue_filters_body},
      {"fetch_issue_asset", fetch_issue_asset_body},
  };
  return rows;
}

}  // namespace nolm::dispatch
