#pragma once
// The one entry of every named command of the interface clients: matches
// the name, reads the command's argument record, runs its body and answers
// JSON. It holds nothing between calls; calls run concurrently, one task
// each, and a dropped call drops its body.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "dispatch/answer.h"
#include "json/value.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::dispatch {

namespace asio = boost::asio;

// Names beginning with "mcp_", and names that neither a row nor one of the
// dispatcher's own routes has, are answered "unknown command <name>".
asio::awaitable<Answer> dispatch_command(std::string name, json::Value args,
                                         events::EventSink& sink);

// The names that reach a handler: the dispatcher's own rows and routes and
// the rows installed so far.
std::vector<std::string_view> command_names();

// Commands the local server answers itself: the five remote-access commands
// and "restart_when_idle" get the untouched arguments. The server sits above
// the dispatcher and registers them at its start; until then they answer
// "remote access is not available in this build yet." and "restarting when
// idle is not available in this build yet.".
using ServerHandler =
    std::function<asio::awaitable<Answer>(std::string name, json::Value args, events::EventSink&)>;
void set_remote_access_handler(ServerHandler handler);
void set_restart_when_idle_handler(ServerHandler handler);

}  // namespace nolm::dispatch
