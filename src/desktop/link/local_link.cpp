#include "desktop/link/local_link.h"

#include <atomic>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "runtime/runtime.h"
#include "shared/serve_owner.h"

namespace nolm::desktop_link {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using boost::system::error_code;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Slot = asio::experimental::concurrent_channel<void(error_code, CallResult)>;
using Ws = websocket::stream<beast::tcp_stream>;

constexpr std::size_t kCancelledKept = 64;
constexpr auto kRelinkPause = std::chrono::milliseconds(200);

std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// One open link; its socket and queue are touched on its strand only.
struct Connection {
  explicit Connection(asio::any_io_executor executor) : strand(asio::make_strand(executor)) {}
  asio::strand<asio::any_io_executor> strand;
  std::unique_ptr<Ws> ws;
  std::deque<std::string> outgoing;
  bool writing = false;
  std::map<std::uint64_t, std::shared_ptr<Slot>> waiting;  // under the table's lock
};

struct InFlight {
  std::string server;
  std::uint64_t request = 0;
  std::shared_ptr<Connection> connection;
};

// The table ("local" only) behind servers_lock.
struct Table {
  std::mutex lock;
  std::string name = "This machine";
  std::string status = "connecting";
  std::optional<std::string> error;
  std::uint16_t port = 0;
  json welcome;  // null until the link opened
  std::shared_ptr<Connection> open;
  std::map<std::string, InFlight> in_flight;
  std::set<std::string> cancelled;
  LocalWait wait;
  EventEmitter emitter;
};
Table& table() {
  static auto* t = new Table();
  return *t;
}
std::atomic<std::uint64_t> g_next_request{1};

void put_frame(const std::shared_ptr<Connection>& connection, std::string frame);

asio::awaitable<void> write_out(std::shared_ptr<Connection> connection) {
  connection->writing = true;
  while (!connection->outgoing.empty()) {
    std::string frame = std::move(connection->outgoing.front());
    connection->outgoing.pop_front();
    connection->ws->text(true);
    auto [ec, n] =
        co_await connection->ws->async_write(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      error_code ignored;
      beast::get_lowest_layer(*connection->ws).socket().close(ignored);
      connection->outgoing.clear();
      break;
    }
  }
  connection->writing = false;
}

void put_frame(const std::shared_ptr<Connection>& connection, std::string frame) {
  asio::post(connection->strand, [connection, frame = std::move(frame)]() mutable {
    if (!connection->ws) return;
    connection->outgoing.push_back(std::move(frame));
    if (!connection->writing) asio::co_spawn(connection->strand, write_out(connection), asio::detached);
  });
}

json view_locked(const Table& t) {
  const json& w = t.welcome;
  auto pick = [&w](const char* key) { return w.is_object() && w.contains(key) ? w[key] : json(); };
  // The interface reads the keys in this order.
  nlohmann::ordered_json view;
  view["id"] = kLocal;
  view["name"] = t.name;
  view["named"] = false;
  view["url"] = t.port ? json("ws://127.0.0.1:" + std::to_string(t.port)) : json();
  view["ssh"] = nullptr;
  view["on"] = true;
  view["error"] = t.error ? json(*t.error) : json();
  view["release"] = pick("release");
  view["beta"] = false;
  view["latest"] = nullptr;
  view["app"] = pick("app");
  view["transcription"] = pick("transcription").is_boolean() ? pick("transcription") : json(false);
  view["restarting"] = false;
  view["cloud"] = false;
  view["via"] = nullptr;
  view["status"] = t.status;
  return json::parse(view.dump());
}

void emit(const std::string& event, const std::string& payload) {
  EventEmitter emitter;
  {
    auto& t = table();
    std::lock_guard lock(t.lock);
    emitter = t.emitter;
  }
  if (emitter) emitter(event, payload);
}

void set_state(std::string status, std::optional<std::string> error,
               std::shared_ptr<Connection> open, json welcome) {
  std::map<std::uint64_t, std::shared_ptr<Slot>> orphaned;
  {
    auto& t = table();
    std::lock_guard lock(t.lock);
    if (t.open && t.open != open) {
      orphaned.swap(t.open->waiting);
      for (auto it = t.in_flight.begin(); it != t.in_flight.end();)
        it = it->second.connection == t.open ? t.in_flight.erase(it) : std::next(it);
    }
    t.status = std::move(status);
    t.error = std::move(error);
    t.open = std::move(open);
    t.welcome = std::move(welcome);
  }
  for (auto& [id, slot] : orphaned)
    slot->try_send(error_code{}, CallResult(std::unexpected(json(
                                     "the connection closed before the server answered"))));
  emit_servers_changed();
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

asio::awaitable<void> answer_app_call(std::shared_ptr<Connection> connection, json frame,
                                      AppCallHandler on_call) {
  json call = frame["call"];
  std::string cmd = frame["cmd"].is_string() ? frame["cmd"].get<std::string>() : std::string();
  std::string args = frame.contains("args") ? compact(frame["args"]) : "null";
  AppAnswer answer{false, compact(json("the app does not answer " + cmd))};
  if (on_call) answer = co_await on_call(cmd, args);
  json value = json::parse(answer.json, nullptr, false);
  if (value.is_discarded()) value = nullptr;
  json reply = {{"reply", call}};
  reply[answer.ok ? "ok" : "err"] = std::move(value);
  put_frame(connection, compact(reply));
}

// Reads frames until the link ends: answers by id, pushed events to the
// emitter, forwarded calls to the app.
asio::awaitable<void> read_frames(std::shared_ptr<Connection> connection, AppCallHandler on_call) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await connection->ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    json frame = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    buffer.consume(buffer.size());
    if (!frame.is_object()) continue;
    if (auto event = frame.find("event"); event != frame.end() && event->is_string()) {
      emit(event->get<std::string>(), frame.contains("payload") ? compact(frame["payload"]) : "null");
      continue;
    }
    if (frame.contains("call") && frame.contains("cmd")) {
      asio::co_spawn(runtime::Runtime::global().executor(),
                     answer_app_call(connection, std::move(frame), on_call), asio::detached);
      continue;
    }
    auto id = frame.find("id");
    if (id == frame.end() || !id->is_number_unsigned()) continue;
    std::shared_ptr<Slot> slot;
    {
      auto& t = table();
      std::lock_guard lock(t.lock);
      auto it = connection->waiting.find(id->get<std::uint64_t>());
      if (it == connection->waiting.end()) continue;
      slot = it->second;
      connection->waiting.erase(it);
    }
    if (auto err = frame.find("err"); err != frame.end()) {
      slot->try_send(error_code{}, CallResult(std::unexpected(*err)));
    } else {
      auto ok = frame.find("ok");
      slot->try_send(error_code{}, CallResult(ok == frame.end() ? json() : *ok));
    }
  }
  error_code ignored;
  beast::get_lowest_layer(*connection->ws).socket().close(ignored);
}

// One link: its opening, then its life; the failure when it did not open.
asio::awaitable<std::optional<std::string>> run_link(const fs::path& data_dir,
                                                     const AppCallHandler& on_call) {
  auto port_text = read_text(data_dir / "serve-port");
  if (!port_text) co_return "no server runs for " + data_dir.string();
  auto serve = shared::read_serve_port(*port_text);
  if (!serve) co_return "serve-port cannot be read";
  {
    auto& t = table();
    std::lock_guard lock(t.lock);
    t.port = serve->port;
  }
  // The token goes only to the server this user runs on this data directory.
  if (auto owner = shared::check_serve_owner(data_dir, *serve); !owner) co_return owner.error();
  auto token = read_text(data_dir / "serve-token");
  if (!token) co_return "serve-token cannot be read";
  while (!token->empty() && (token->back() == '\n' || token->back() == '\r')) token->pop_back();

  auto executor = runtime::Runtime::global().executor();
  auto connection = std::make_shared<Connection>(executor);
  connection->ws = std::make_unique<Ws>(connection->strand);
  auto& ws = *connection->ws;
  auto& lowest = beast::get_lowest_layer(ws);
  lowest.expires_after(std::chrono::seconds(5));
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), serve->port);
  auto [cec] = co_await lowest.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return "could not reach 127.0.0.1:" + std::to_string(serve->port) + ": " + cec.message();
  ws.read_message_max(256u << 20);
  auto [hec] = co_await ws.async_handshake("127.0.0.1:" + std::to_string(serve->port), "/",
                                           asio::as_tuple(asio::use_awaitable));
  if (hec) co_return "the server refused the link: " + hec.message();
  std::string hello = compact(json{{"client", "nolm-app"},
                                   {"host", {{"browser", false}}},
                                   {"token", *token},
                                   {"v", 1}});
  ws.text(true);
  auto [wec, wn] = co_await ws.async_write(asio::buffer(hello), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return "the server closed the connection";
  beast::flat_buffer buffer;
  auto [rec, rn] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return "the server closed the connection";
  lowest.expires_never();
  json welcome = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
  if (welcome.is_object() && welcome.contains("err") && welcome["err"].is_string())
    co_return "the server refused: " + welcome["err"].get<std::string>();
  if (!welcome.is_object()) welcome = json::object();
  set_state("connected", std::nullopt, connection, welcome);
  co_await asio::co_spawn(connection->strand, read_frames(connection, on_call), asio::use_awaitable);
  set_state("connecting", std::nullopt, nullptr, nullptr);
  co_return std::nullopt;
}

}  // namespace

void set_local_wait(LocalWait wait) {
  auto& t = table();
  std::lock_guard lock(t.lock);
  t.wait = wait;
}

void set_event_emitter(EventEmitter emitter) {
  auto& t = table();
  std::lock_guard lock(t.lock);
  t.emitter = std::move(emitter);
}

json servers_snapshot() { return json::array({local_server_view()}); }

json local_server_view() {
  auto& t = table();
  std::lock_guard lock(t.lock);
  return view_locked(t);
}

void emit_servers_changed() {
  json local = local_server_view();
  emit("servers_changed", compact(json::array({local})));
  emit("local_server_changed", compact(local));
}

asio::awaitable<CallResult> call_server(std::string id, std::string cmd, json args,
                                        std::optional<std::string> ticket) {
  auto& t = table();
  if (id == kLocal) {
    LocalWait wait;
    {
      std::lock_guard lock(t.lock);
      wait = t.wait;
    }
    const auto deadline = Clock::now() + wait.limit;
    for (;;) {
      {
        std::lock_guard lock(t.lock);
        if (t.open) break;
      }
      if (Clock::now() >= deadline) break;
      co_await runtime::sleep_for(wait.poll);
    }
  }
  const std::uint64_t request = g_next_request.fetch_add(1);
  auto slot = std::make_shared<Slot>(co_await asio::this_coro::executor, 1);
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(t.lock);
    if (id != kLocal) co_return std::unexpected(json("no server named " + id));
    if (!t.open) co_return std::unexpected(json(t.name + " is not connected"));
    if (ticket) {
      if (t.cancelled.erase(*ticket)) co_return std::unexpected(json("cancelled"));
      t.in_flight[*ticket] = InFlight{id, request, t.open};
    }
    connection = t.open;
    connection->waiting[request] = slot;
  }
  // {"id", "cmd", "args"} in this order.
  put_frame(connection, "{\"id\":" + std::to_string(request) + ",\"cmd\":" + compact(json(cmd)) +
                            ",\"args\":" + compact(args) + "}");
  auto [ec, result] = co_await slot->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ticket) {
    std::lock_guard lock(t.lock);
    auto it = t.in_flight.find(*ticket);
    if (it != t.in_flight.end() && it->second.request == request) t.in_flight.erase(it);
  }
  if (ec) co_return std::unexpected(json("the connection closed before the server answered"));
  co_return std::move(result);
}

void server_cancel(const std::string& ticket) {
  auto& t = table();
  std::shared_ptr<Slot> slot;
  std::shared_ptr<Connection> connection;
  std::uint64_t request = 0;
  {
    std::lock_guard lock(t.lock);
    auto it = t.in_flight.find(ticket);
    if (it == t.in_flight.end()) {
      if (t.cancelled.size() >= kCancelledKept) t.cancelled.clear();
      t.cancelled.insert(ticket);
      return;
    }
    request = it->second.request;
    connection = it->second.connection;
    t.in_flight.erase(it);
    auto waiting = connection->waiting.find(request);
    if (waiting != connection->waiting.end()) {
      slot = waiting->second;
      connection->waiting.erase(waiting);
    }
  }
  if (slot) slot->try_send(error_code{}, CallResult(std::unexpected(json("cancelled"))));
  put_frame(connection, "{\"cancel\":" + std::to_string(request) + "}");
}

asio::awaitable<void> keep_local_server(fs::path data_dir, AppCallHandler on_call) {
  std::optional<std::string> last_failure;
  for (;;) {
    auto failed = co_await run_link(data_dir, on_call);
    if (failed && failed != last_failure) {
      log_line("[servers] local: " + *failed);
      std::string status = "connecting";
      set_state(status, failed, nullptr, nullptr);
    }
    last_failure = failed;
    co_await runtime::sleep_for(kRelinkPause);
  }
}

}  // namespace nolm::desktop_link
