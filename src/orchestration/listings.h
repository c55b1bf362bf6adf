#pragma once
// The session and draft listings of the command-line protocol, by default
// those of one project: the one the request names, or the project of the
// session it speaks for.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "orchestration/request_context.h"
#include "protocol/request.h"
#include "protocol/response.h"

namespace nolm::orchestration {

namespace asio = boost::asio;

// A path made canonical, or the text as given when that fails.
asio::awaitable<std::string> project_key(std::string path);

// No scope with `all`; else the key of projectPath, else that of the
// parent session's project (an unknown parent fails with "no session {}"),
// else none.
asio::awaitable<Result<std::optional<std::string>>> project_scope(
    const protocol::ListSessions& req);
// The key of projectPath unless `all`, or the path is a bot's folder.
asio::awaitable<std::optional<std::string>> draft_scope(const protocol::ListSessions& req);

// Sessions that are not archived, in index order; an unknown parent is no
// failure here.
asio::awaitable<Result<protocol::response::Listed>> list_session_summaries(
    const protocol::ListSessions& req);
// This machine's listing as an answer: `listed`, or the failure.
asio::awaitable<Result<protocol::Response>> list_sessions_here(const protocol::ListSessions& req);
// The whole answer line to a listing, as write_response gives it: written
// once for each state of the index and scope, then served as written.
asio::awaitable<std::shared_ptr<const std::string>> written_session_listing(
    const protocol::ListSessions& req);
// Newest first (stable for equal stamps).
asio::awaitable<Result<protocol::response::Drafts>> list_draft_summaries(
    const protocol::ListDrafts& req);

asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::ListSessions& req);
asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::ListDrafts& req);

}  // namespace nolm::orchestration
