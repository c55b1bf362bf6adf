#pragma once
// Requests that act on one session of the index: its summary, renaming,
// stopping its turn, settling, setting it aside, its need, detaching it
// from its parent, and a reaction in a bot's chat.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "orchestration/request_context.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "records/session_index_item.h"

namespace nolm::orchestration {

namespace asio = boost::asio;

// "no session {}" (the id as given) when the index has no such session.
asio::awaitable<Result<protocol::response::Session>> session_answer(std::string session_id);
// Nothing without an id; else the session, or session_answer's failures.
asio::awaitable<Result<std::optional<records::SessionIndexItem>>> lookup_optional_session(
    std::optional<std::string> session_id);

// Refused mid-turn and, with deleteWorktree, for a session without a
// worktree of its own; a failed removal leaves the session settled.
asio::awaitable<Result<protocol::response::Session>> settle_session(
    const protocol::SettleSession& req, events::EventSink& sink);
asio::awaitable<Result<protocol::response::Session>> detach_from_parent(
    const protocol::DetachSession& req, events::EventSink& sink);

asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::RenameSession& req);
asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::StopSession& req);
asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::SettleSession& req);
asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::SetAside& req);
asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::SetNeed& req);
asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::DetachSession& req);
asio::awaitable<protocol::Response> handle_request(RequestContext& ctx, const protocol::React& req);

}  // namespace nolm::orchestration
