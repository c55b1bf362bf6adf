#pragma once
// The WebSocket link of the loopback server: upgrade with its origin check,
// the first frame `Hello` under one 10-second deadline, then normal mode
// (numbered calls through the dispatcher, pushed events, cancels and the
// replies of app hosts). Internal to the server area.

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "headless_server/connection.h"

namespace nolm::server {

// Runs one connection to its end. Errors: "no hello in time", the
// upgrade's failure ("handshake: …"), or a read error of the link.
asio::awaitable<Result<>> serve_frames(ConnectionContext& context);

// {"id":id,"ok":answer} or {"err":failure,"id":id}; both already JSON.
std::string answer_frame(std::string_view id, bool ok, std::string_view result);

}  // namespace nolm::server
