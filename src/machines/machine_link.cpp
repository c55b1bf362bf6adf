#include "machines/machine_link.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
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
using Answer = std::expected<json, std::string>;
using Strand = asio::strand<asio::any_io_executor>;
using Slot = asio::experimental::concurrent_channel<void(error_code, Answer)>;

constexpr std::uint32_t kLinkProtocol = 1;

std::string late(const std::string& name) { return name + " did not answer in time"; }

std::string dumped(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

using WsPtr = std::unique_ptr<MachineWs>;

// One kept connection. Everything but the table entry is touched on the
// strand only.
struct Link {
  Link(Machine m, const asio::any_io_executor& executor)
      : machine(std::move(m)),
        strand(asio::make_strand(executor)),
        open_wait(strand, Clock::time_point::max()) {}

  Machine machine;
  Strand strand;
  WsPtr ws;
  asio::steady_timer open_wait;  // cancelled once the opening ended
  bool opening = false;
  bool opened = false;
  bool closed = false;
  std::optional<std::string> open_failure;
  // The failure's own text, which a machine's status shows beside its name.
  std::optional<std::string> open_cause;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::shared_ptr<Slot>> waiting;
  std::deque<std::string> outgoing;
  bool writing = false;
};

struct Links {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Link>> by_id;
};
Links& links() {
  static auto* l = new Links();
  return *l;
}

void forget(const std::shared_ptr<Link>& link) {
  auto& l = links();
  std::lock_guard lock(l.mutex);
  auto it = l.by_id.find(link->machine.id);
  if (it != l.by_id.end() && it->second == link) l.by_id.erase(it);
}

std::shared_ptr<Link> link_for(const Machine& machine, const asio::any_io_executor& executor) {
  auto& l = links();
  std::lock_guard lock(l.mutex);
  auto& slot = l.by_id[machine.id];
  // A changed address, destination (or name) opens anew; the old link ends
  // on its own.
  if (!slot || slot->closed || slot->machine.url != machine.url ||
      slot->machine.ssh != machine.ssh || slot->machine.name != machine.name)
    slot = std::make_shared<Link>(machine, executor);
  return slot;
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
asio::awaitable<std::expected<Opened, std::string>> open_machine_link(const Machine& machine) {
  const bool had_tunnel = machine.ssh && local_ws_url(machine.id);
  std::string failure;
  for (int attempt = 0; attempt < (had_tunnel ? 2 : 1); ++attempt) {
    auto reach_or = co_await machine_address(machine);
    auto reach = CO_TRY(std::move(reach_or));
    auto opened = co_await open_link(reach.address, link_hello(reach.token), kHelloLimit);
    if (opened) co_return std::move(*opened);
    drop_machine_connection(machine.id, reach.address);
    failure = std::move(opened.error().text);
  }
  co_return std::unexpected(failure);
}

void fail_waiting(Link& link, const std::string& text) {
  for (auto& [id, slot] : link.waiting) slot->try_send(error_code{}, Answer(std::unexpected(text)));
  link.waiting.clear();
}

void close_socket(Link& link) {
  if (!link.ws) return;
  error_code ignored;
  link.ws->lowest().socket().close(ignored);
}

}  // namespace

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
  if (got == frame.end() || !got->is_number_integer() || got->get<std::int64_t>() < 0 ||
      got->get<std::uint64_t>() != id)
    return std::nullopt;
  if (auto err = frame.find("err"); err != frame.end())
    return std::unexpected(err->is_string() ? err->get<std::string>() : dumped(*err));
  if (auto ok = frame.find("ok"); ok != frame.end()) return *ok;
  return json(nullptr);
}

namespace {

// Reads answers until the link ends, each handed to its call by id; pushed
// events and anything else are passed over.
asio::awaitable<void> read_answers(std::shared_ptr<Link> link) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await link->ws->visit(
        [&](auto& s) { return s.async_read(buffer, asio::as_tuple(asio::use_awaitable)); });
    if (ec) break;
    const bool text = link->ws->visit([](auto& s) { return s.got_text(); });
    auto frame = answer_frame_value(beast::buffers_to_string(buffer.data()), !text);
    buffer.consume(buffer.size());
    if (!frame || !frame->is_object()) continue;
    auto id = frame->find("id");
    if (id == frame->end() || !id->is_number_unsigned()) continue;
    auto waiter = link->waiting.find(id->get<std::uint64_t>());
    if (waiter == link->waiting.end()) continue;
    auto answer = call_answer(*frame, waiter->first);
    if (!answer) continue;
    waiter->second->try_send(error_code{}, std::move(*answer));
    link->waiting.erase(waiter);
  }
  link->closed = true;
  forget(link);
  fail_waiting(*link, link->machine.name + " closed the connection before it answered");
  close_socket(*link);
}

asio::awaitable<void> write_out(std::shared_ptr<Link> link) {
  link->writing = true;
  while (!link->outgoing.empty() && !link->closed) {
    std::string frame = std::move(link->outgoing.front());
    link->outgoing.pop_front();
    auto [ec, n] = co_await link->ws->visit([&](auto& s) {
      s.text(true);
      return s.async_write(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    });
    if (ec) {
      // The reader sees the closed socket and fails the waiting calls.
      close_socket(*link);
      break;
    }
  }
  link->outgoing.clear();
  link->writing = false;
}

// Waits for `timer` or the deadline; false when the deadline came first.
asio::awaitable<bool> before(asio::steady_timer& timer, Clock::time_point deadline) {
  asio::steady_timer limit(co_await asio::this_coro::executor, deadline);
  auto first = co_await runtime::on_strand(timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                                           limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return first.index() == 0;
}

// The opening runs as a task of its own, so a caller that stops waiting
// (its deadline, a cancellation) leaves it to end for the others.
asio::awaitable<void> open_task(std::shared_ptr<Link> link) {
  auto opened = co_await open_machine_link(link->machine);
  link->opening = false;
  if (!opened) {
    link->open_cause = opened.error();
    link->open_failure = link->machine.name + ": " + opened.error();
    link->closed = true;
    forget(link);
  } else if (link->closed) {
    // Dropped while it opened.
    link->open_failure = link->machine.name + " closed the connection before it answered";
    link->ws = std::move(opened->ws);
    close_socket(*link);
  } else {
    link->ws = std::move(opened->ws);
    link->opened = true;
    asio::co_spawn(link->strand, read_answers(link), asio::detached);
  }
  link->open_wait.cancel();
}

asio::awaitable<std::optional<std::string>> ensure_open(std::shared_ptr<Link> link,
                                                        Clock::time_point deadline) {
  if (link->opened) co_return std::nullopt;
  if (!link->opening && !link->open_failure) {
    link->opening = true;
    asio::co_spawn(link->strand, open_task(link), asio::detached);
  }
  if (link->opening) {
    // Awaited in a statement of its own: g++ 12 mishandles a co_await inside
    // a condition.
    const bool ended = co_await before(link->open_wait, deadline);
    if (!ended) co_return late(link->machine.name);
  }
  co_return link->open_failure;
}

// ensure_open, failing with the cause alone.
asio::awaitable<std::optional<std::string>> open_status(std::shared_ptr<Link> link,
                                                        Clock::time_point deadline) {
  auto failed = co_await ensure_open(link, deadline);
  if (failed && link->open_cause) co_return link->open_cause;
  co_return failed;
}

asio::awaitable<Answer> ask_on_link(std::shared_ptr<Link> link, std::string command, json args,
                                    Clock::time_point deadline,
                                    std::optional<std::string> off_loopback = std::nullopt) {
  if (auto failed = co_await ensure_open(link, deadline)) co_return std::unexpected(*failed);
  if (link->closed)
    co_return std::unexpected(link->machine.name + " closed the connection before it answered");
  if (off_loopback && !link->ws->tls()) {
    // The peer actually connected, not the name dialled; a TLS link has
    // had its certificate checked against the host.
    error_code ec;
    auto peer = link->ws->lowest().socket().remote_endpoint(ec);
    if (ec || !peer.address().is_loopback()) co_return std::unexpected(std::move(*off_loopback));
  }
  const std::uint64_t id = link->next_id++;
  auto slot = std::make_shared<Slot>(link->strand, 1);
  link->waiting[id] = slot;
  link->outgoing.push_back(dumped(json{{"args", std::move(args)}, {"cmd", command}, {"id", id}}));
  if (!link->writing) asio::co_spawn(link->strand, write_out(link), asio::detached);
  asio::steady_timer limit(link->strand, deadline);
  auto first =
      co_await runtime::on_strand(slot->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                                  limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 0) {
    auto [ec, answer] = std::get<0>(std::move(first));
    if (!ec) co_return std::move(answer);
  }
  // A late answer finds nobody waiting.
  link->waiting.erase(id);
  co_return std::unexpected(late(link->machine.name));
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

std::expected<Welcome, std::string> read_welcome(const json& value) {
  auto read = nolm::json::from_json<Welcome>(value);
  if (!read) return std::unexpected(read.error().message);
  return std::move(*read);
}

asio::awaitable<std::expected<json, std::string>> ask_machine(Machine machine, std::string command,
                                                              json args,
                                                              std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto link = link_for(machine, co_await asio::this_coro::executor);
  co_return co_await runtime::await_on(
      link->strand, ask_on_link(link, std::move(command), std::move(args), deadline));
}

asio::awaitable<std::expected<json, std::string>> ask_machine_on_loopback(
    Machine machine, std::string command, json args, std::string off_loopback,
    std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto link = link_for(machine, co_await asio::this_coro::executor);
  co_return co_await runtime::await_on(
      link->strand,
      ask_on_link(link, std::move(command), std::move(args), deadline, std::move(off_loopback)));
}

asio::awaitable<MachineState> machine_status(Machine machine, std::chrono::milliseconds limit) {
  MachineState state{machine, std::nullopt, "off"};
  if (machine.off) co_return state;
  const auto deadline = Clock::now() + limit;
  auto link = link_for(machine, co_await asio::this_coro::executor);
  state.error = co_await runtime::await_on(link->strand, open_status(link, deadline));
  state.status = state.error ? "disconnected" : "connected";
  co_return state;
}

asio::awaitable<std::expected<Welcome, std::string>> machine_hello(
    std::string address, std::string token, std::chrono::milliseconds limit) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto check =
      [](std::string address, std::string token,
         std::chrono::milliseconds limit) -> asio::awaitable<std::expected<Welcome, std::string>> {
    auto opened = co_await open_link(address, link_hello(token), limit);
    if (!opened) co_return std::unexpected(std::move(opened.error().text));
    opened->ws->lowest().expires_after(std::chrono::seconds(2));
    co_await opened->ws->visit([](auto& s) {
      return s.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    });
    co_return std::move(opened->welcome);
  };
  co_return co_await runtime::await_on(strand, check(std::move(address), std::move(token), limit));
}

asio::awaitable<std::expected<OpenedServer, SocketFailure>> open_server_socket(
    std::string address, json hello, std::chrono::milliseconds limit) {
  auto opened_or = co_await open_link(address, hello, limit);
  auto opened = CO_TRY(std::move(opened_or));
  co_return OpenedServer{std::move(opened.ws), std::move(opened.welcome)};
}

void drop_machine_link(std::string_view machine_id) {
  std::shared_ptr<Link> link;
  {
    auto& l = links();
    std::lock_guard lock(l.mutex);
    auto it = l.by_id.find(std::string(machine_id));
    if (it == l.by_id.end()) return;
    link = std::move(it->second);
    l.by_id.erase(it);
  }
  asio::post(link->strand, [link] {
    link->closed = true;
    close_socket(*link);
  });
}

size_t kept_machine_links() {
  auto& l = links();
  std::lock_guard lock(l.mutex);
  return l.by_id.size();
}

}  // namespace nolm::machines
