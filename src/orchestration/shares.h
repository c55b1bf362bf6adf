#pragma once
// "share" and "list_shares": the request side of sharing a session's
// development servers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "orchestration/request_context.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "records/session_index_item.h"

namespace nolm::orchestration {

namespace asio = boost::asio;

// Shared with the session's shares after the action, or Error with the
// sharing operation's own message when a start fails; never fails.
asio::awaitable<protocol::Response> share_session_port(const protocol::ShareRequest& req);

// The error answer of a start that failed: the sharing operation's own
// message, or "could not share port {}" when it gave none.
protocol::response::Error failed_share_answer(std::string failure, std::uint16_t port);

// The shares whose session has an index record of `project`; all of them
// without one.
std::vector<protocol::SharedPort> shares_of_project(
    std::vector<protocol::SharedPort> shares, const std::optional<std::string>& project,
    const std::vector<records::SessionIndexItem>& index);

// Every share with `all` or without a scope; else those of the unarchived
// sessions of the scope's project.
asio::awaitable<Result<protocol::response::Shared>> list_shared_ports(
    const protocol::ListSessions& req);

asio::awaitable<protocol::Response> handle_request(RequestContext& ctx, const protocol::Share& req);
asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::ListShares& req);

}  // namespace nolm::orchestration
