#pragma once
// "create_session": a new agent session in a project, for the user's command
// line or for an agent inside a session, with its settings worked out from
// the request, the sessions that start it and fixed defaults.

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "dispatch/nested_args.h"
#include "orchestration/request_context.h"
#include "protocol/request.h"
#include "protocol/response.h"

#include <optional>
#include <string>

#include "base/result.h"
#include "session_actions/session_base.h"

namespace nolm::engine {
struct SendRequest;
}

namespace nolm::orchestration {

namespace asio = boost::asio;

// Starts the new session `send` describes (under its id, or a fresh one
// when it has none; its events to the request's sink) in a worktree made
// from `base`, and answers it as created, naming the base it started from;
// shared by create_session and start_draft. A branch of the project is worked on by its own name
// (checked out detached at its tip when another tree has it); any other base starts a branch of the
// session's own. A task of a bot on another machine
// (`owes_reports`) owes that machine its reports from the start.
asio::awaitable<Result<protocol::response::Created>> start_task_session(
    RequestContext& ctx, engine::SendRequest send,
    std::optional<session_actions::ResolvedBase> base, bool owes_reports = false);

// `remote` is the calling session of another machine that passed the
// request on.
asio::awaitable<protocol::Response> handle_request(
    RequestContext& ctx, const protocol::CreateSession& req,
    std::optional<dispatch::Caller> remote = std::nullopt);

}  // namespace nolm::orchestration
