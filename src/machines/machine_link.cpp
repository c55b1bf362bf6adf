#include "machines/machine_link.h"

#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "machines/frame_deflate.h"
#include "machines/machine_dial.h"
#include "machines/machine_tunnels.h"
#include "machines/server_list.h"
#include "machines/server_socket.h"
#include "runtime/on_strand.h"
#include "store/credentials.h"

namespace nolm::machines {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Answer = LinkAnswer<json>;
using Strand = asio::strand<asio::any_io_executor>;
using Slot = asio::experimental::concurrent_channel<void(error_code, Answer)>;

constexpr std::uint32_t kLinkProtocol = 1;

LinkError late(const std::string& name) {
  return {LinkKind::timed_out, name + " did not answer in time"};
}

std::string dumped(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

using WsPtr = std::unique_ptr<MachineWs>;

// The id of the one call a link carries: every call has a link of its own.
constexpr std::uint64_t kCallId = 1;

LinkError closed_early(const std::string& name) {
  return {LinkKind::closed, name + " closed the connection before it answered"};
}

// OpenSSL's reason for a refused certificate, which its error code alone
// does not name ("certificate verify failed").
std::string tls_failure(const error_code& ec) {
  std::string why = ec.message();
  if (auto at = why.find(" ("); at != std::string::npos) why.erase(at);
  return "TLS: " + why;
}

// {"token", "v": 1}, keys in byte order.
json link_hello(const std::string& token) { return json{{"token", token}, {"v", kLinkProtocol}}; }
// The server list's address check: the shared frame, counts and deflate on.
json probe_hello(const std::string& token) {
  return json{{"counts", true}, {"deflate", true}, {"token", token}, {"v", kLinkProtocol}};
}

struct Opened {
  WsPtr ws;
  Welcome welcome;
};

// Connects, sends the hello and reads the welcome within `limit`.
asio::awaitable<std::expected<Opened, SocketFailure>> open_link(const std::string& address,
                                                                const json& hello_frame,
                                                                std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  auto reach_failed = [&address](const std::string& why) {
    return tailscale_reach_note(address, "could not reach " + address + ": " + why);
  };
  auto late_text = [&address] {
    return tailscale_reach_note(address, address + " did not answer in time");
  };
  auto parts = split_ws_address(address);
  if (!parts) co_return std::unexpected(reach_failed("not a ws:// or wss:// address"));
  const auto deadline = Clock::now() + limit;
  auto ws = std::make_unique<MachineWs>(executor, parts->tls);
  ws->visit([](auto& s) { s.read_message_max(kMaxInflated + 1); });
  asio::ip::tcp::resolver resolver(executor);
  auto [rec, found] = co_await resolver.async_resolve(parts->host, parts->port,
                                                      asio::as_tuple(asio::use_awaitable));
  if (rec) co_return std::unexpected(reach_failed(rec.message()));
  auto& lowest = ws->lowest();
  lowest.expires_at(deadline);
  auto [cec, endpoint] = co_await lowest.async_connect(found, asio::as_tuple(asio::use_awaitable));
  if (cec == beast::error::timeout) co_return std::unexpected(late_text());
  if (cec) co_return std::unexpected(reach_failed(cec.message()));
  if (auto* tls = ws->tls()) {
    auto tec = co_await tls_handshake(*tls, parts->host);
    if (tec == beast::error::timeout) co_return std::unexpected(late_text());
    if (tec) co_return std::unexpected(reach_failed(tls_failure(tec)));
  }
  auto [hec] = co_await ws->visit([&](auto& s) {
    return s.async_handshake(parts->host + ":" + parts->port, parts->target,
                             asio::as_tuple(asio::use_awaitable));
  });
  if (hec == beast::error::timeout) co_return std::unexpected(late_text());
  if (hec) co_return std::unexpected(reach_failed(hec.message()));
  // The token goes only into this frame, never into a log or an error.
  std::string hello = dumped(hello_frame);
  auto [wec, wn] = co_await ws->visit([&](auto& s) {
    s.text(true);
    return s.async_write(asio::buffer(hello), asio::as_tuple(asio::use_awaitable));
  });
  if (wec == beast::error::timeout) co_return std::unexpected(late_text());
  if (wec) co_return std::unexpected(wec.message());
  beast::flat_buffer buffer;
  auto [ec, n] = co_await ws->visit(
      [&](auto& s) { return s.async_read(buffer, asio::as_tuple(asio::use_awaitable)); });
  if (ec == beast::error::timeout) co_return std::unexpected(late_text());
  if (ec == websocket::error::closed || ec == asio::error::eof ||
      ec == asio::error::connection_reset)
    co_return std::unexpected(std::string("the server closed the connection"));
  if (ec) co_return std::unexpected(ec.message());
  lowest.expires_never();
  if (!ws->visit([](auto& s) { return s.got_text(); }))
    co_return std::unexpected(std::string("the server closed the connection"));
  json first = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
  if (first.is_discarded()) first = nullptr;
  if (first.is_object()) {
    if (auto err = first.find("err"); err != first.end() && err->is_string())
      co_return std::unexpected(SocketFailure("the server refused: " + err->get<std::string>(),
                                              /*refused=*/true));
  }
  auto welcome = read_welcome(first);
  co_return Opened{std::move(ws), welcome ? std::move(*welcome) : Welcome{}};
}

// The machine's address (its tunnel brought up first for an SSH machine),
// then the hello; a failed hello over a tunnel that was already up is tried
// once more over a fresh one.
asio::awaitable<std::expected<Opened, std::string>> open_machine_link(const ServerConfig& machine) {
  const bool had_tunnel = machine.ssh && local_ws_url(machine.id);
  std::string failure;
  for (int attempt = 0; attempt < (had_tunnel ? 2 : 1); ++attempt) {
    auto reach_or = co_await machine_endpoint(machine);
    auto reach = CO_TRY(std::move(reach_or));
    auto opened = co_await open_link(reach.address, link_hello(reach.token), kHelloLimit);
    if (opened) co_return std::move(*opened);
    drop_machine_connection(machine.id, reach.address);
    failure = std::move(opened.error().text);
  }
  co_return std::unexpected(failure);
}

}  // namespace

std::optional<std::string> frame_text(std::string_view bytes, bool binary) {
  if (!binary) return std::string(bytes);
  return unpack_frame(FrameKind::binary, bytes);
}

std::optional<json> answer_frame_value(std::string_view bytes, bool binary) {
  std::string inflated;
  if (binary) {
    auto unpacked = unpack_frame(FrameKind::binary, bytes);
    if (!unpacked || !is_valid_utf8(*unpacked)) return std::nullopt;
    inflated = std::move(*unpacked);
    bytes = inflated;
  }
  json frame = json::parse(bytes, nullptr, false);
  if (frame.is_discarded()) return std::nullopt;
  return frame;
}

std::optional<std::expected<json, std::string>> call_answer(const json& frame, std::uint64_t id) {
  if (!frame.is_object()) return std::nullopt;
  auto got = frame.find("id");
  // Numbers compare by value: 1.0 is the id 1 too.
  if (got == frame.end() || !got->is_number() || *got != json(id)) return std::nullopt;
  if (auto err = frame.find("err"); err != frame.end())
    return std::unexpected(err->is_string() ? err->get<std::string>() : dumped(*err));
  if (auto ok = frame.find("ok"); ok != frame.end()) return *ok;
  return json(nullptr);
}

namespace {

// A WebSocket close, bounded: the answer (or the failure) is already known.
asio::awaitable<void> close_link(MachineWs& ws) {
  ws.lowest().expires_after(std::chrono::seconds(2));
  co_await ws.visit([](auto& s) {
    return s.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  });
}

// One call from its link's opening to its close. Touched on its strand
// only: the call's task, and the caller that gives up on it.
struct CallState {
  explicit CallState(Strand s) : strand(std::move(s)), done(strand, 1), shut(strand, 1) {}
  Strand strand;
  Slot done;
  // Signalled once a close begun under a pending read has ended.
  asio::experimental::concurrent_channel<void(error_code)> shut;
  MachineWs* ws = nullptr;  // while the link is open
  bool abandoned = false;
  bool closing = false;  // a limit ran out and the link's close has begun
};

// Ends the link while its read still waits: a WebSocket close, which the far
// side's answering close ends; a far side that does not answer it within
// 2 s is cut off.
asio::awaitable<void> close_under_read(std::shared_ptr<CallState> call, MachineWs* link) {
  MachineWs& ws = *link;
  asio::steady_timer guard(call->strand, std::chrono::seconds(2));
  guard.async_wait([call](error_code ec) {
    if (ec || !call->ws) return;
    error_code ignored;
    call->ws->lowest().socket().close(ignored);
  });
  ws.lowest().expires_after(std::chrono::seconds(2));
  co_await ws.visit([](auto& s) {
    return s.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  });
  guard.cancel();
  call->shut.try_send(error_code{});
}

// Begins the link's close once a limit ran out; the pending read then ends.
void begin_close(const std::shared_ptr<CallState>& call) {
  if (!call->ws || call->closing) return;
  call->closing = true;
  asio::co_spawn(call->strand, close_under_read(call, call->ws), asio::detached);
}

// Sends the call {"args", "cmd", "id": 1} on an open link and reads until
// its answer, passing over pushed events and anything else.
asio::awaitable<Answer> call_on_link(const std::shared_ptr<CallState>& call, MachineWs& ws,
                                     const std::string& name, const std::string& command, json args,
                                     const std::optional<std::string>& off_loopback) {
  if (off_loopback && !ws.tls()) {
    // The peer actually connected, not the name dialled; a TLS link has
    // had its certificate checked against the host.
    error_code ec;
    auto peer = ws.lowest().socket().remote_endpoint(ec);
    if (ec || !peer.address().is_loopback())
      co_return std::unexpected(LinkError{LinkKind::off_loopback, *off_loopback});
  }
  ws.lowest().expires_after(kMachineAnswerLimit);
  const std::string frame =
      dumped(json{{"args", std::move(args)}, {"cmd", command}, {"id", kCallId}});
  auto [wec, wn] = co_await ws.visit([&](auto& s) {
    s.text(true);
    return s.async_write(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
  });
  if (call->closing) co_return std::unexpected(late(name));
  if (wec) co_return std::unexpected(LinkError{LinkKind::broken, wec.message()});
  // The answer's limit closes the link with a WebSocket close rather than
  // cutting the socket, so the stream itself has no expiry while it waits.
  ws.lowest().expires_never();
  asio::steady_timer limit(call->strand, kMachineAnswerLimit);
  limit.async_wait([call](error_code ec) {
    if (!ec) begin_close(call);
  });
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.visit(
        [&](auto& s) { return s.async_read(buffer, asio::as_tuple(asio::use_awaitable)); });
    if (ec && call->closing) co_return std::unexpected(late(name));
    if (ec == websocket::error::closed || ec == asio::error::eof)
      co_return std::unexpected(closed_early(name));
    if (ec) co_return std::unexpected(LinkError{LinkKind::broken, ec.message()});
    const bool text = ws.visit([](auto& s) { return s.got_text(); });
    auto value = answer_frame_value(beast::buffers_to_string(buffer.data()), !text);
    buffer.consume(buffer.size());
    if (!value) continue;
    if (auto answer = call_answer(*value, kCallId)) {
      if (*answer) co_return std::move(**answer);
      co_return std::unexpected(LinkError{LinkKind::answered, std::move(answer->error())});
    }
  }
}

void deliver(CallState& call, Answer answer) {
  call.done.try_send(error_code{}, std::move(answer));
}

// The call as a task of its own: a caller that stops waiting (its limit, a
// cancellation) marks it abandoned, and then nothing more is sent.
asio::awaitable<void> run_call(std::shared_ptr<CallState> call, ServerConfig machine,
                               std::string command, json args,
                               std::optional<std::string> off_loopback) {
  auto opened = co_await open_machine_link(machine);
  if (!opened)
    co_return deliver(*call, std::unexpected(link_unreachable(machine.name, opened.error())));
  WsPtr ws = std::move(opened->ws);
  if (call->abandoned) {
    co_await close_link(*ws);
    co_return;
  }
  call->ws = ws.get();
  Answer answer =
      co_await call_on_link(call, *ws, machine.name, command, std::move(args), off_loopback);
  const bool closing = call->closing;
  call->ws = nullptr;
  if (closing)
    co_await call->shut.async_receive(asio::as_tuple(asio::use_awaitable));
  else
    co_await close_link(*ws);
  deliver(*call, std::move(answer));
}

asio::awaitable<Answer> await_call(std::shared_ptr<CallState> call, std::string name,
                                   std::optional<Clock::time_point> deadline) {
  asio::steady_timer limit(call->strand, deadline.value_or(Clock::time_point::max()));
  auto first =
      co_await runtime::on_strand(call->done.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                                  limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 0) {
    auto [ec, answer] = std::get<0>(std::move(first));
    if (!ec) co_return std::move(answer);
  }
  call->abandoned = true;
  const bool ran_out = first.index() == 1 && !std::get<0>(std::get<1>(first));
  if (ran_out && call->ws) {
    // The limit ran out on an open link: the answer comes once it is closed.
    begin_close(call);
    (void)co_await call->done.async_receive(asio::as_tuple(asio::use_awaitable));
  } else if (call->ws) {
    // A cancelled caller does not wait for the close.
    begin_close(call);
  }
  co_return std::unexpected(late(name));
}

asio::awaitable<Answer> ask(ServerConfig machine, std::string command, json args,
                            std::optional<std::chrono::milliseconds> limit,
                            std::optional<std::string> off_loopback) {
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto call = std::make_shared<CallState>(strand);
  std::string name = machine.name;
  asio::co_spawn(strand,
                 run_call(call, std::move(machine), std::move(command), std::move(args),
                          std::move(off_loopback)),
                 asio::detached);
  co_return co_await runtime::await_on(strand, await_call(call, std::move(name), deadline));
}

// Opens the machine's link and closes it again: the failure's own text, or
// none once it opened.
asio::awaitable<std::optional<std::string>> check_link(ServerConfig machine) {
  auto opened = co_await open_machine_link(machine);
  if (!opened) co_return std::move(opened.error());
  co_await close_link(*opened->ws);
  co_return std::nullopt;
}

}  // namespace

std::optional<PlainAddress> split_ws_address(std::string_view address) {
  const bool tls = address.starts_with("wss://");
  if (!tls && !address.starts_with("ws://")) return std::nullopt;
  address.remove_prefix(tls ? 6 : 5);
  std::string_view authority = address.substr(0, address.find_first_of("/?"));
  std::string target(address.substr(authority.size()));
  if (target.empty() || target[0] != '/') target.insert(0, "/");
  if (authority.empty()) return std::nullopt;
  std::string host;
  std::string_view rest;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(authority.substr(1, close - 1));
    rest = authority.substr(close + 1);
  } else {
    auto colon = authority.find(':');
    host = std::string(authority.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
  }
  std::string port = tls ? "443" : "80";
  if (!rest.empty()) {
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
    port = std::string(rest.substr(1));
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    if (std::stoul(port) > 65535) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  return PlainAddress{std::move(host), std::move(port), std::move(target), tls};
}

LinkError link_unreachable(const std::string& name, std::string why) {
  LinkError error{LinkKind::unreachable, with_cause(name, why)};
  error.why = std::move(why);
  return error;
}

std::expected<Welcome, std::string> read_welcome(const json& value) {
  auto read = nolm::json::from_json<Welcome>(value);
  if (!read) return std::unexpected(read.error().message);
  return std::move(*read);
}

asio::awaitable<LinkAnswer<json>> ask_machine(ServerConfig machine, std::string command, json args,
                                              std::optional<std::chrono::milliseconds> limit) {
  co_return co_await ask(std::move(machine), std::move(command), std::move(args), limit,
                         std::nullopt);
}

asio::awaitable<LinkAnswer<json>> list_machine_sessions(ServerConfig machine,
                                                        std::chrono::milliseconds limit) {
  json args = {{"archived", false}};
  co_return co_await ask(std::move(machine), "list_session_index_items", std::move(args), limit,
                         std::nullopt);
}

asio::awaitable<LinkAnswer<json>> ask_machine_on_loopback(
    ServerConfig machine, std::string command, json args, std::string off_loopback,
    std::optional<std::chrono::milliseconds> limit) {
  co_return co_await ask(std::move(machine), std::move(command), std::move(args), limit,
                         std::move(off_loopback));
}

asio::awaitable<MachineState> machine_status(ServerConfig machine) {
  MachineState state{machine, std::nullopt, "off"};
  if (machine.off) co_return state;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  state.error = co_await runtime::await_on(strand, check_link(std::move(machine)));
  state.status = state.error ? "disconnected" : "connected";
  co_return state;
}

namespace {

// Connects, sends `hello`, reads the welcome and closes the link again.
asio::awaitable<std::expected<Welcome, std::string>> hello_check(std::string address, json hello,
                                                                 std::chrono::milliseconds limit,
                                                                 HelloEnd end = HelloEnd::close) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto check = [](std::string address, json hello, std::chrono::milliseconds limit,
                  HelloEnd end) -> asio::awaitable<std::expected<Welcome, std::string>> {
    auto opened = co_await open_link(address, hello, limit);
    if (!opened) co_return std::unexpected(std::move(opened.error().text));
    if (end == HelloEnd::close) {
      opened->ws->lowest().expires_after(std::chrono::seconds(2));
      co_await opened->ws->visit([](auto& s) {
        return s.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
      });
    } else {
      boost::system::error_code ignored;
      opened->ws->lowest().socket().close(ignored);
    }
    co_return std::move(opened->welcome);
  };
  co_return co_await runtime::await_on(strand,
                                       check(std::move(address), std::move(hello), limit, end));
}

}  // namespace

asio::awaitable<std::expected<Welcome, std::string>> machine_hello(std::string address,
                                                                   std::string token,
                                                                   std::chrono::milliseconds limit,
                                                                   HelloEnd end) {
  co_return co_await hello_check(std::move(address), link_hello(token), limit, end);
}

asio::awaitable<std::expected<Welcome, std::string>> probe_server(std::string address,
                                                                  std::string token,
                                                                  std::chrono::milliseconds limit) {
  co_return co_await hello_check(std::move(address), probe_hello(token), limit);
}

asio::awaitable<std::expected<OpenedServer, SocketFailure>> open_server_socket(
    std::string address, json hello, std::chrono::milliseconds limit) {
  auto opened_or = co_await open_link(address, hello, limit);
  auto opened = CO_TRY(std::move(opened_or));
  co_return OpenedServer{std::move(opened.ws), std::move(opened.welcome)};
}

}  // namespace nolm::machines
