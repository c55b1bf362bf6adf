#include "orchestration/shares.h"

#include <algorithm>
#include <set>

#include "local_servers/share_port.h"
#include "orchestration/answer.h"
#include "orchestration/listings.h"
#include "relay_bridge/share_table.h"
#include "store/session_queries.h"

namespace nolm::orchestration {

protocol::response::Error failed_share_answer(std::string failure, std::uint16_t port) {
  if (failure.empty()) failure = "could not share port " + std::to_string(port);
  return {std::move(failure)};
}

asio::awaitable<protocol::Response> share_session_port(const protocol::ShareRequest& req) {
  if (const auto* stop = std::get_if<protocol::share::Stop>(&req.action)) {
    // Stopping a port that is not shared answers the list as it stands.
    local_servers::stop_share(req.session_id, stop->port);
  } else if (const auto* start = std::get_if<protocol::share::Start>(&req.action)) {
    auto shared = co_await local_servers::share_port(req.session_id, "cli", start->port);
    // Every failure is the error answer, one without words too: the list
    // alone would read as if the share had started.
    if (!shared) co_return failed_share_answer(std::move(shared).error(), start->port);
  }
  co_return protocol::response::Shared{relay_bridge::session_shares(req.session_id)};
}

std::vector<protocol::SharedPort> shares_of_project(
    std::vector<protocol::SharedPort> shares, const std::optional<std::string>& project,
    const std::vector<records::SessionIndexItem>& index) {
  if (!project) return shares;
  std::set<std::string, std::less<>> kept;
  for (const auto& entry : index) {
    if (entry.project_path == *project) kept.insert(entry.session_id);
  }
  std::erase_if(shares, [&](const auto& share) { return !kept.contains(share.session_id); });
  return shares;
}

asio::awaitable<Result<protocol::response::Shared>> list_shared_ports(
    const protocol::ListSessions& req) {
  auto scope_or = co_await project_scope(req);
  auto scope = CO_TRY(std::move(scope_or));
  auto sessions_or = co_await store::list_sessions_by_archived(false);
  auto sessions = CO_TRY(std::move(sessions_or));
  co_return protocol::response::Shared{
      shares_of_project(relay_bridge::session_shares(std::nullopt), scope, sessions)};
}

asio::awaitable<protocol::Response> handle_request(RequestContext&, const protocol::Share& req) {
  co_return co_await share_session_port(req);
}

asio::awaitable<protocol::Response> handle_request(RequestContext&,
                                                   const protocol::ListShares& req) {
  co_return answer_of(co_await list_shared_ports(req));
}

}  // namespace nolm::orchestration
