#pragma once
// "orchestrate": a request that another machine passes on, carried out here
// as if it had been typed here. Its protocol number is checked on the raw
// line, the requests that act on the machine they run on are refused, and
// what names the sender's machine (a "~/" project path, the project found
// by its origin, a base only that machine's origin had) is translated into
// what names this one.

#include <boost/asio/awaitable.hpp>

#include "orchestration/remote_request.h"
#include "protocol/response.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::orchestration {

namespace asio = boost::asio;

// Never fails: every failure is the `error` answer.
asio::awaitable<protocol::Response> serve_orchestrate(RemoteRequest args, events::EventSink& sink);

}  // namespace nolm::orchestration
