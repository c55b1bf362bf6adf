#pragma once
// A stand-in server on loopback for what a real one will not show: it
// welcomes every hello, records the frames each link sends after it,
// answers every call at once (with {}, or what it was told to answer that
// command) except "hold", which it leaves unanswered, and pushes frames to
// its open links when told, and holds the welcomes of hellos while told to.
// A plain HTTP request (no WebSocket upgrade)
// gets an empty answer of the status it was told, 404 at first.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nolm::testing {

class RecordingServer {
 public:
  RecordingServer() {
    namespace asio = boost::asio;
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RecordingServer() {
    io_.stop();
    thread_.join();
  }
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

  // Every frame read after a hello, in order over all links.
  std::vector<nlohmann::json> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  // Hellos answered so far, and links open now.
  int hellos() const {
    std::lock_guard lock(mutex_);
    return hellos_;
  }
  int open_links() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(links_.size());
  }
  // The answer to every later call of `command`.
  void answer_with(const std::string& command, nlohmann::json value) {
    std::lock_guard lock(mutex_);
    answers_[command] = std::move(value);
  }
  // The failure every later call of `command` gets, in place of an answer.
  void fail_with(const std::string& command, nlohmann::json error) {
    std::lock_guard lock(mutex_);
    failures_[command] = std::move(error);
  }
  void clear_failure(const std::string& command) {
    std::lock_guard lock(mutex_);
    failures_.erase(command);
  }
  // Hellos read from now on wait for release_welcomes before their welcome.
  void hold_welcomes() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  // Hellos read while holding, answered or not.
  int held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }
  void release_welcomes() {
    boost::asio::post(io_, [this] {
      {
        std::lock_guard lock(mutex_);
        holding_ = false;
      }
      release_.cancel();
    });
  }
  // What it answers to every later hello.
  void set_welcome(nlohmann::json welcome) {
    std::lock_guard lock(mutex_);
    welcome_ = welcome.dump();
  }
  void answer_http_with(unsigned status) {
    std::lock_guard lock(mutex_);
    http_status_ = status;
  }
  // The targets of the plain HTTP requests, in order.
  std::vector<std::string> http_targets() const {
    std::lock_guard lock(mutex_);
    return http_targets_;
  }
  // Their "Authorization" values, in the same order ("" when none).
  std::vector<std::string> http_authorizations() const {
    std::lock_guard lock(mutex_);
    return http_authorizations_;
  }
  // The header names of each plain request, lower-cased, in the same order.
  std::vector<std::vector<std::string>> http_header_names() const {
    std::lock_guard lock(mutex_);
    return http_header_names_;
  }
  // Sends `frame` on every open link.
  void push(const nlohmann::json& frame) {
    boost::asio::post(io_, [this, text = std::make_shared<std::string>(frame.dump())] {
      std::lock_guard lock(mutex_);
      for (auto* ws : links_) {
        ws->text(true);
        ws->async_write(boost::asio::buffer(*text), [text](auto, auto) {});
      }
    });
  }

 private:
  using Socket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

  boost::asio::awaitable<void> accept_loop() {
    namespace asio = boost::asio;
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    auto token = asio::as_tuple(asio::use_awaitable);
    boost::beast::flat_buffer buffer;
    http::request_parser<http::empty_body> head;
    if (auto [ec, n] = co_await http::async_read_header(socket, buffer, head, token); ec) co_return;
    if (!boost::beast::websocket::is_upgrade(head.get())) {
      http::response<http::empty_body> answer;
      {
        std::lock_guard lock(mutex_);
        http_targets_.push_back(std::string(head.get().target()));
        http_authorizations_.push_back(std::string(head.get()[http::field::authorization]));
        std::vector<std::string> names;
        for (const auto& field : head.get()) {
          std::string name(field.name_string());
          for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          names.push_back(std::move(name));
        }
        http_header_names_.push_back(std::move(names));
        answer.result(http_status_);
      }
      answer.set(http::field::connection, "close");
      answer.prepare_payload();
      co_await http::async_write(socket, answer, token);
      boost::system::error_code ignored;
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      co_return;
    }
    Socket ws(std::move(socket));
    if (auto [ec] = co_await ws.async_accept(head.get(), token); ec) co_return;
    if (auto [ec, n] = co_await ws.async_read(buffer, token); ec) co_return;
    buffer.consume(buffer.size());
    bool hold = false;
    {
      std::lock_guard lock(mutex_);
      hold = holding_;
      if (hold) ++held_;
    }
    // Woken by the cancel of release_welcomes, which runs on this thread too.
    if (hold) (void)co_await release_.async_wait(token);
    ws.text(true);
    std::string welcome;
    {
      std::lock_guard lock(mutex_);
      welcome = welcome_;
      // Counted before the welcome leaves: the client may act on it (and a
      // test look at the count) before this write's completion runs here.
      ++hellos_;
    }
    if (auto [ec, n] = co_await ws.async_write(asio::buffer(welcome), token); ec) co_return;
    {
      std::lock_guard lock(mutex_);
      links_.insert(&ws);
    }
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, token);
      if (ec) break;
      auto frame =
          nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
      buffer.consume(buffer.size());
      const std::string command = frame.is_object() ? frame.value("cmd", "") : "";
      nlohmann::json value = nlohmann::json::object();
      std::optional<nlohmann::json> failure;
      {
        std::lock_guard lock(mutex_);
        frames_.push_back(frame);
        if (auto it = answers_.find(command); it != answers_.end()) value = it->second;
        if (auto it = failures_.find(command); it != failures_.end()) failure = it->second;
      }
      if (frame.is_object() && frame.contains("id") && command != "hold") {
        const std::string answer =
            failure ? nlohmann::json{{"id", frame["id"]}, {"err", *failure}}.dump()
                    : nlohmann::json{{"id", frame["id"]}, {"ok", value}}.dump();
        if (auto [e, m] = co_await ws.async_write(asio::buffer(answer), token); e) break;
      }
    }
    std::lock_guard lock(mutex_);
    links_.erase(&ws);
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  boost::asio::steady_timer release_{io_, boost::asio::steady_timer::time_point::max()};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> frames_;                       // guarded by mutex_
  std::set<Socket*> links_;                                  // guarded by mutex_
  std::map<std::string, nlohmann::json> answers_;            // guarded by mutex_
  std::map<std::string, nlohmann::json> failures_;           // guarded by mutex_
  std::string welcome_ = R"({"version":"0.0.1"})";           // guarded by mutex_
  int hellos_ = 0;                                           // guarded by mutex_
  bool holding_ = false;                                     // guarded by mutex_
  int held_ = 0;                                             // guarded by mutex_
  unsigned http_status_ = 404;                               // guarded by mutex_
  std::vector<std::string> http_targets_;                    // guarded by mutex_
  std::vector<std::string> http_authorizations_;             // guarded by mutex_
  std::vector<std::vector<std::string>> http_header_names_;  // guarded by mutex_
};

}  // namespace nolm::testing
