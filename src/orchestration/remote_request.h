#pragma once
// A request made ready for another machine: the request itself as its
// envelope line, the session that asks with its place in a bot's tree of
// tasks, the project as its origin's identity, and for messages the sender
// with this machine's name. The other machine reads it as the arguments of
// its "orchestrate" command.

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "orchestration/machine_command_args.h"
#include "protocol/request.h"
#include "records/session_index_item.h"

namespace nolm::orchestration {

namespace asio = boost::asio;

using RemoteRequest = OrchestrateArgs;
using RemoteCaller = dispatch::Caller;

// "line", "origin", "caller" and "sender" always (null when absent), "ask"
// only when set.
nlohmann::json remote_request_json(const RemoteRequest& request);

// The calling session's record, its depth (parents above it, counted up to
// 2) and whether it works for a bot; none without a calling session.
asio::awaitable<Result<std::optional<RemoteCaller>>> caller_record(
    std::optional<records::SessionIndexItem> session);

// The base to send and whether the other machine may take it as a branch:
// without a project or a base as it is (a branch when there is one); a
// session of this machine as the ref its worktree stands on, not a branch.
asio::awaitable<Result<std::pair<std::optional<std::string>, bool>>> base_for_machine(
    std::optional<std::string> base, std::optional<std::string> project);

asio::awaitable<Result<RemoteRequest>> prepare_remote_request(protocol::Request request);
// prepare_remote_request as remote_request_json's line.
asio::awaitable<Result<nlohmann::json>> remote_request_line(protocol::Request request);

}  // namespace nolm::orchestration
