#pragma once
// Sharing one of a session's development servers: only a port that the
// session's own agent tree serves may be shared.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::local_servers {

// The share's link. A port the session does not serve is refused; this
// build has no relay tunnel, so a served port fails with that.
boost::asio::awaitable<Result<std::string>> share_port(std::string session_id, std::string via,
                                                       std::uint16_t port);

// Stops the share of that port, if there is one.
void unshare_port(const std::string& session_id, std::uint16_t port);

}  // namespace nolm::local_servers
