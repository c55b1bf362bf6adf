#pragma once
// Serving one connection of the command-line protocol: one request line in
// its envelope, checked for its protocol number, carried out, and answered
// with one line; then the connection is closed.

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace nolm::events {
class EventSink;
}
namespace nolm::protocol::response {
struct Created;
}

namespace nolm::orchestration {

namespace asio = boost::asio;
class PeerProcess;

// A request line longer than this is cut here and read as it is.
inline constexpr std::size_t kRequestLineLimit = 1u << 20;

struct RequestServerLimits {
  // A client that has not taken its whole answer by then is closed.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(10);
  // Connections whose request is carried out at once; beyond that a read
  // request waits for room. Reading a request and writing its answer take
  // no room, so silent clients hold up nobody.
  std::size_t max_connections = 64;
  // The most a long answer raises its socket's send buffer to.
  std::size_t answer_buffer = 4 * 1024 * 1024;
};

RequestServerLimits request_server_limits();
// For tests; applies to connections accepted afterwards.
void set_request_server_limits(RequestServerLimits limits);

// Room for one connection among those served at once, given back when the
// last copy is dropped.
class ConnectionRoom {
 public:
  ConnectionRoom() = default;

 private:
  friend asio::awaitable<ConnectionRoom> wait_for_connection_room();
  struct Held;
  explicit ConnectionRoom(std::shared_ptr<Held> held) : held_(std::move(held)) {}
  std::shared_ptr<Held> held_;
};

// Waits until fewer connections than the limit are being served.
asio::awaitable<ConnectionRoom> wait_for_connection_room();

// The number of connections being served now.
std::size_t connections_served();

// The task log: a session created for a request whose parent is a bot's
// chat is noted there as a `task_started` event. Lookups that fail skip it
// silently; a failed record is logged. Never changes the answer.
asio::awaitable<void> note_started_task(std::string parent_id,
                                        const protocol::response::Created& created,
                                        events::EventSink& sink);

// Owns `socket` and closes it when it returns; failures are answered or
// logged as "[orchestration conn err] …", never passed up. `peer` is the
// process that connected, held since the accept; its caller is proven
// before the request is read.
asio::awaitable<void> serve_orchestration_connection(asio::local::stream_protocol::socket socket,
                                                     PeerProcess peer, events::EventSink& sink);

}  // namespace nolm::orchestration
