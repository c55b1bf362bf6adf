#pragma once
// The five remote-access commands ("get_remote_access", "set_remote_access",
// "remote_access_fix", "remote_access_token", "remote_access_qr"), answered
// by the server itself.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "dispatch/answer.h"
#include "json/value.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::server {

boost::asio::awaitable<dispatch::Answer> handle_remote_access_command(std::string name,
                                                                      json::Value args,
                                                                      events::EventSink& sink);

// Hands the commands above to the dispatcher.
void register_remote_access_commands();

}  // namespace nolm::server
