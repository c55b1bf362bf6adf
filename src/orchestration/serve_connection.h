#pragma once
// Serving one connection of the command-line protocol: newline-ended
// requests in their envelope, each answered with one newline-ended answer.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace nolm::events {
class EventSink;
}

namespace nolm::orchestration {

namespace asio = boost::asio;

// Owns `socket` until the peer closes it; failures stay inside. Until the
// request server exists every request line is answered with an error answer.
asio::awaitable<void> serve_orchestration_connection(asio::local::stream_protocol::socket socket,
                                                     events::EventSink& sink);

}  // namespace nolm::orchestration
