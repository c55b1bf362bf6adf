#pragma once
// The requests the request handler leaves: the five server requests
// (add_server, list_servers, remove_server, rename_server, set_server_on)
// and on_machine. The headless server hands them to a connected desktop app
// first; without one it answers the server requests from "servers.json".
// The desktop app answers them from its live registry of servers.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "server_registry/app_requests.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::orchestration {

namespace asio = boost::asio;

// Whether the newest connected app runs browser requests (its offer's "browser").
bool app_takes_browser();

// The app, when one is connected to this headless server, else
// answer_left_requests; a browser request only to an app that runs them.
// The app's error becomes the `error` answer.
asio::awaitable<Result<protocol::Response>> answer_via_app(const protocol::Request& request,
                                                           events::EventSink& sink);

// The server requests from "servers.json" in the headless server, from the
// registry in the desktop app; "{} is not answered here" for anything else.
asio::awaitable<Result<protocol::Response>> answer_left_requests(const protocol::Request& request,
                                                                 events::EventSink& sink);

// The headless server's own answers.
asio::awaitable<Result<protocol::Response>> answer_headless_server_request(
    const protocol::Request& request, events::EventSink& sink);

// ------------------------------------------------------------ the desktop app's registry

// The desktop app's registry as the server requests see it
// (servers/app_requests.h).
using servers::ServerRegistry;
using servers::ServerSnapshot;

// One entry as the answers show it: "off" for a switched-off machine, else
// its connection status; an SSH machine's address as its ssh command line.
protocol::ServerSummary server_summary(const ServerSnapshot& snapshot);

asio::awaitable<Result<protocol::Response>> add_requested_server(protocol::AddServer req,
                                                                 ServerRegistry& registry);
asio::awaitable<Result<protocol::Response>> answer_app_server_request(
    const protocol::Request& request, ServerRegistry& registry);

}  // namespace nolm::orchestration
