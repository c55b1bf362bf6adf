#pragma once
// Machine servers faked in the test process, each on its own loopback port
// (one thread and io_context for all): a listing machine takes any hello,
// sends a welcome and answers "orchestrate" with one session of its own and
// "session_index_item" with null, "list_session_index_items" with one entry
// that has an id and one that has none; a silent one welcomes the hello and
// never answers a call; an old one knows no command at all; a bare one holds
// no session and answers every other call with null; a refusing one answers
// every call with the error text it was given; a scripted one answers
// every call with what its function makes of it.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace nolm::testing {

class FakeMachines {
 public:
  enum class Mode { listing, silent, old, bare, refusing };

  FakeMachines() = default;
  ~FakeMachines() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Adds a machine named `name`; answers its "ws://" address. Before run().
  std::string add(std::string name, Mode mode, std::string refusal = {}) {
    auto m = std::make_unique<Entry>(io_, std::move(name), mode);
    m->refusal = std::move(refusal);
    std::string url = "ws://127.0.0.1:" + std::to_string(m->acceptor.local_endpoint().port());
    entries_.push_back(std::move(m));
    return url;
  }
  // Adds a machine whose every answer is `answer` of the call ("cmd" and
  // "args"), run on the machines' thread; answers its "ws://" address.
  std::string add_scripted(std::string name,
                           std::function<nlohmann::json(const nlohmann::json&)> answer) {
    std::string url = add(std::move(name), Mode::listing);
    entries_.back()->answer = std::move(answer);
    return url;
  }
  // Adds a machine whose frame for each call is what `frame` makes of it:
  // {"ok": value} or {"err": text}, or none to leave the call unanswered.
  std::string add_framed(
      std::string name, std::function<std::optional<nlohmann::json>(const nlohmann::json&)> frame) {
    std::string url = add(std::move(name), Mode::listing);
    entries_.back()->frame = std::move(frame);
    return url;
  }
  void run() {
    for (auto& e : entries_) boost::asio::co_spawn(io_, accept_loop(*e), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

 private:
  using tcp = boost::asio::ip::tcp;
  using Ws = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  struct Entry {
    Entry(boost::asio::io_context& io, std::string n, Mode m)
        : name(std::move(n)),
          mode(m),
          acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {}
    std::string name;
    Mode mode;
    std::string refusal;                                          // the error of a refusing machine
    std::function<nlohmann::json(const nlohmann::json&)> answer;  // a scripted machine's
    std::function<std::optional<nlohmann::json>(const nlohmann::json&)> frame;  // a framed one's
    tcp::acceptor acceptor;
  };

  boost::asio::awaitable<void> accept_loop(Entry& e) {
    namespace asio = boost::asio;
    for (;;) {
      auto [ec, socket] = co_await e.acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(e, std::move(socket)), asio::detached);
    }
  }
  static boost::asio::awaitable<void> send(Ws& ws, nlohmann::json frame) {
    namespace asio = boost::asio;
    std::string text = frame.dump();
    ws.text(true);
    co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  }
  boost::asio::awaitable<void> serve(Entry& e, tcp::socket socket) {
    namespace asio = boost::asio;
    using nlohmann::json;
    Ws ws{boost::beast::tcp_stream(std::move(socket))};
    auto [aec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    boost::beast::flat_buffer buffer;
    auto [hec, hn] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    buffer.consume(buffer.size());
    json welcome = {{"identity", "fake-" + e.name}, {"v", 1}};
    co_await send(ws, welcome);
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (e.mode == Mode::silent) {
        buffer.consume(buffer.size());
        continue;
      }
      json call = json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
      buffer.consume(buffer.size());
      json answer = {{"id", call["id"]}, {"ok", nullptr}};
      if (e.frame) {
        auto frame = e.frame(call);
        if (!frame) continue;
        answer = std::move(*frame);
        answer["id"] = call["id"];
      } else if (e.answer) {
        answer["ok"] = e.answer(call);
      } else if (e.mode == Mode::old) {
        answer = {{"id", call["id"]}, {"err", "unknown command " + call.value("cmd", "")}};
      } else if (e.mode == Mode::refusing) {
        answer = {{"id", call["id"]}, {"err", e.refusal}};
      } else if (e.mode == Mode::bare) {
        if (call["cmd"] == "list_session_index_items") answer["ok"] = json::array();
      } else if (call["cmd"] == "orchestrate") {
        json session = {{"sessionId", "s-" + e.name},
                        {"title", e.name},
                        {"cwd", "/"},
                        {"projectPath", "/"},
                        {"status", "idle"},
                        {"modified", "2026-01-02T03:04:05.678Z"},
                        {"hidden", false}};
        answer["ok"] = {{"status", "listed"}, {"sessions", json::array({session})}};
      } else if (call["cmd"] == "list_session_index_items") {
        // One entry with its id, one without.
        answer["ok"] = json::array({{{"sessionId", "s-" + e.name}}, {{"title", "no id"}}});
      }
      co_await send(ws, answer);
    }
  }

  boost::asio::io_context io_;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::thread thread_;
};

}  // namespace nolm::testing
