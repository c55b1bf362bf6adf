#include "headless_server/relay.h"

#include <span>
#include <tuple>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "machines/machine_dial.h"
#include "machines/machine_tunnels.h"
#include "machines/machines.h"
#include "runtime/runtime.h"

namespace nolm::server {

namespace {

namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// The most of a message's bytes held at once in each direction.
constexpr std::size_t kRelayPiece = 65536;

struct RelayState {
  std::string machine;
  Clock::time_point last_from_machine = Clock::now();
  // Which side already closed: the library answered its close frame.
  bool client_closed = false;
  bool machine_closed = false;
};

// Close frames with no payload: the client's link is served here (frames
// unmasked), the machine's is dialled (frames masked; the key of an empty
// payload changes nothing).
constexpr unsigned char kServedClose[] = {0x88, 0x00};
constexpr unsigned char kDialledClose[] = {0x88, 0x80, 0x00, 0x00, 0x00, 0x00};

asio::awaitable<void> send_err(WsStream& client, std::string text) {
  std::string frame = nlohmann::json{{"err", std::move(text)}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  client.text(true);
  co_await client.async_write(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
  co_await client.async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
}

// Connects to the machine's server (over TLS for "wss://") and sends the
// relayed hello.
template <class MachineStream>
asio::awaitable<std::optional<std::string>> open_link(MachineStream& machine,
                                                      const std::string& address,
                                                      const PlainAddress& parts,
                                                      const std::string& first) {
  auto fail = [&address](std::string cause) {
    return "could not reach " + address + ": " + std::move(cause);
  };
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [rec, found] =
      co_await resolver.async_resolve(parts.host, parts.port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return fail(rec.message());
  auto [cec, endpoint] = co_await asio::async_connect(beast::get_lowest_layer(machine).socket(),
                                                      found, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return fail(cec.message());
  if constexpr (std::is_same_v<MachineStream, machines::TlsWs>) {
    auto tec = co_await machines::tls_handshake(machine.next_layer(), parts.host);
    if (tec) co_return fail(tec.message());
  }
  std::string host = parts.host + ":" + parts.port;
  auto [hec] =
      co_await machine.async_handshake(host, parts.target, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return fail(hec.message());
  machine.text(true);
  auto [wec, n] =
      co_await machine.async_write(asio::buffer(first), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return fail(wec.message());
  co_return std::nullopt;
}

// A close frame to each side that has not closed, then the end of each
// stream's sending side; no answer is awaited. Every other branch has
// stopped, so nothing else writes to either link.
template <class Ws>
asio::awaitable<void> send_close(Ws& ws, std::span<const unsigned char> frame, bool closed) {
  if (!closed) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(2));
    co_await (asio::async_write(ws.next_layer(), asio::buffer(frame.data(), frame.size()),
                                asio::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  error_code ignored;
  beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_send, ignored);
}

template <class MachineStream>
asio::awaitable<void> close_both(WsStream& client, MachineStream& machine, RelayState& state) {
  co_await send_close(client, kServedClose, state.client_closed);
  co_await send_close(machine, kDialledClose, state.machine_closed);
}

// One direction: text and binary messages as they came, passed on a piece
// at a time as their bytes arrive, so that a message is never held whole
// whatever its size; control frames stay.
template <class From, class To>
asio::awaitable<void> pass_on(From& from, To& to, RelayState& state, bool from_machine) {
  beast::flat_buffer buffer;
  bool starting = true;
  for (;;) {
    auto [ec, n] =
        co_await from.async_read_some(buffer, kRelayPiece, asio::as_tuple(asio::use_awaitable));
    if (ec == websocket::error::closed)
      (from_machine ? state.machine_closed : state.client_closed) = true;
    if (ec) co_return;
    if (from_machine) state.last_from_machine = Clock::now();
    if (starting) to.text(from.got_text());
    const bool done = from.is_message_done();
    auto [wec, w] =
        co_await to.async_write_some(done, buffer.data(), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    buffer.consume(buffer.size());
    starting = done;
  }
}

template <class MachineStream>
asio::awaitable<void> ticker(MachineStream& machine, RelayState& state, RelayTimes times) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now();
  for (;;) {
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    next += times.tick;
    if (Clock::now() - state.last_from_machine > times.silence) co_return;
    bool shared = co_await machines::is_machine_shared(state.machine);
    if (!shared) co_return;
    auto [pec] = co_await machine.async_ping({}, asio::as_tuple(asio::use_awaitable));
    if (pec) co_return;
  }
}

asio::awaitable<void> watch_sharing(RelayState& state, machines::MachineWatch& watch) {
  for (;;) {
    bool changed = co_await watch.changed();
    if (!changed) co_return;
    bool shared = co_await machines::is_machine_shared(state.machine);
    if (!shared) co_return;
  }
}

// Opens the link to the machine's server, then passes frames both ways
// until either side ends, the machine falls silent or stops being shared.
template <class MachineStream>
asio::awaitable<void> relay_to(WsStream& client, MachineStream& machine, const std::string& name,
                               const std::string& machine_id, const std::string& address,
                               const PlainAddress& parts, const std::string& first,
                               RelayTimes times, machines::MachineWatch& watch) {
  machine.read_message_max(0);
  asio::steady_timer limit(co_await asio::this_coro::executor, times.open);
  auto opened = co_await (open_link(machine, address, parts, first) ||
                          limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (opened.index() == 1) {
    // A link that never answered may hang on a stale connection, so the
    // next attempt builds a new one; a dead ssh is noticed by the lookup.
    machines::drop_machine_connection(machine_id, address);
    co_await send_err(client, name + " did not answer in time");
    co_return;
  }
  if (auto failed = std::get<0>(opened)) {
    co_await send_err(client, *failed);
    co_return;
  }

  RelayState state;
  state.machine = name;
  machine.control_callback([&state](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) state.last_from_machine = Clock::now();
  });
  client.read_message_max(0);
  co_await (pass_on(client, machine, state, false) || pass_on(machine, client, state, true) ||
            ticker(machine, state, times) || watch_sharing(state, watch));
  machine.control_callback();
  co_await close_both(client, machine, state);
}

}  // namespace

asio::awaitable<void> serve_relay(WsStream& client, const Hello& hello, RelayTimes times) {
  const std::string name = hello.via.value_or("");
  auto machine_record = co_await machines::find_shared_machine(name);
  if (!machine_record) {
    co_await send_err(client, machine_record.error());
    co_return;
  }
  const std::string machine_id = machine_record->id;
  auto reach = co_await machines::machine_endpoint(std::move(*machine_record));
  if (!reach) {
    co_await send_err(client, reach.error());
    co_return;
  }
  // Watching from before the link opens, so no change is missed.
  auto executor = co_await asio::this_coro::executor;
  auto watch = machines::machines_changed().watch(executor);

  std::string first = nlohmann::json{
      {"counts", hello.counts},
      {"deflate", hello.deflate},
      {"token", reach->token},
      {"v", hello.v}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto parts = split_ws_address(reach->address);
  if (!parts) {
    co_await send_err(client,
                      "could not reach " + reach->address + ": not a ws:// or wss:// address");
    co_return;
  }
  if (parts->tls) {
    machines::TlsWs machine(beast::tcp_stream(executor), machines::machine_tls_context());
    co_await relay_to(client, machine, name, machine_id, reach->address, *parts, first, times,
                      *watch);
  } else {
    WsStream machine{beast::tcp_stream(executor)};
    co_await relay_to(client, machine, name, machine_id, reach->address, *parts, first, times,
                      *watch);
  }
  watch->cancel();
}

}  // namespace nolm::server
