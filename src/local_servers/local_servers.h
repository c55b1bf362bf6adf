#pragma once
// A session's local development servers, as the interface lists them and the
// share command checks them: the listeners of the session's running agent
// tree, each with the link of the session's share of that port.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "json/codec.h"
#include "platform/local_servers.h"

namespace nolm::platform {
NOLM_JSON_RECORD(LocalServer, "LocalServer", field("port", &LocalServer::port),
                 field("process", &LocalServer::process), field("mine", &LocalServer::mine),
                 field("share", &LocalServer::share))
}  // namespace nolm::platform

namespace nolm::local_servers {

// Empty when the session's agent is not running; fails only when the
// session index cannot be read.
boost::asio::awaitable<Result<std::vector<platform::LocalServer>>> list_local_servers(
    std::string session_id);

}  // namespace nolm::local_servers
