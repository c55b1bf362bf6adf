#include "dispatch/issue_bodies.h"

#include "dispatch/args.h"
#include "dispatch/bind.h"
#include "issues/commands.h"

namespace nolm::dispatch {

namespace {

asio::awaitable<Result<issues::Integrations>> connect_linear_body(ConnectLinearArgs a) {
  co_return co_await issues::connect_linear(std::move(a.key));
}

asio::awaitable<Result<issues::Integrations>> disconnect_linear_body(EmptyArgs) {
  co_return co_await issues::disconnect_linear();
}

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
  co_return co_await issues::update_issue(std::move(a.identifier), std::move(a.id),
                                          std::move(a.state_id), a.priority);
}

}  // namespace

void bind_issue_bodies() {
  bind<ConnectLinearArgs>("connect_linear", connect_linear_body);
  bind<EmptyArgs>("disconnect_linear", disconnect_linear_body);
  bind<EmptyArgs>("get_integrations", get_integrations_body);
  bind<ListIssuesArgs>("list_issues", list_issues_body);
  bind<GetIssueArgs>("get_issue", get_issue_body);
  bind<UpdateIssueArgs>("update_issue", update_issue_body);
}

}  // namespace nolm::dispatch
