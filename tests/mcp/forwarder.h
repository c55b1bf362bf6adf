#pragma once
// An HTTP/1.1 forwarder on loopback in front of an MCP endpoint, one
// upstream connection per client connection: it can add a bearer header to
// every request (the conformance suite's server runner sends none), and it
// keeps every exchange in order, with the connection it came on, so a test
// sees the requests a real client makes.

#include <sys/socket.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace nolm::mcp::testing {

struct Exchange {
  int connection = 0;  // numbered from 1 in the order they were accepted
  std::string method;
  std::string target;
  std::string body;
  int status = 0;
  std::string answer;
  // The JSON-RPC method of a POST's body, or empty.
  std::string rpc_method() const {
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    return parsed.is_object() ? parsed.value("method", "") : std::string();
  }
};

class Forwarder {
 public:
  explicit Forwarder(std::uint16_t upstream, std::optional<std::string> bearer = std::nullopt)
      : upstream_(upstream),
        bearer_(std::move(bearer)),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    accepting_ = std::thread([this] { accept(); });
  }
  ~Forwarder() {
    // Shut first: it wakes the blocked accept, which a close would not.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accepting_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : serving_) t.join();
  }
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<Exchange> exchanges() const {
    std::lock_guard lock(mutex_);
    return exchanges_;
  }

 private:
  void accept() {
    for (int number = 1;; ++number) {
      boost::asio::ip::tcp::socket client(io_);
      boost::system::error_code ec;
      acceptor_.accept(client, ec);
      if (ec) return;
      std::lock_guard lock(mutex_);
      open_.push_back(client.native_handle());
      serving_.emplace_back(
          [this, number, c = std::move(client)]() mutable { serve(std::move(c), number); });
    }
  }
  void serve(boost::asio::ip::tcp::socket client, int number) {
    boost::asio::ip::tcp::socket upstream(io_);
    boost::system::error_code ec;
    upstream.connect({boost::asio::ip::make_address("127.0.0.1"), upstream_}, ec);
    {
      std::lock_guard lock(mutex_);
      if (!ec) open_.push_back(upstream.native_handle());
    }
    if (!ec) relay(client, upstream, number);
    // Out of the list before the sockets close and their numbers go free.
    std::lock_guard lock(mutex_);
    std::erase(open_, client.native_handle());
    std::erase(open_, upstream.native_handle());
  }
  void relay(boost::asio::ip::tcp::socket& client, boost::asio::ip::tcp::socket& upstream,
             int number) {
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    boost::beast::flat_buffer from_client, from_upstream;
    for (;;) {
      http::request<http::string_body> request;
      http::read(client, from_client, request, ec);
      if (ec) return;
      if (bearer_) request.set(http::field::authorization, "Bearer " + *bearer_);
      http::write(upstream, request, ec);
      if (ec) return;
      http::response_parser<http::string_body> response;
      response.body_limit(boost::none);
      http::read(upstream, from_upstream, response, ec);
      if (ec) return;
      {
        std::lock_guard lock(mutex_);
        exchanges_.push_back(Exchange{
            number, std::string(request.method_string()), std::string(request.target()),
            request.body(), static_cast<int>(response.get().result_int()), response.get().body()});
      }
      http::write(client, response.get(), ec);
      if (ec || !response.get().keep_alive()) return;
    }
  }

  std::uint16_t upstream_;
  std::optional<std::string> bearer_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread accepting_;
  mutable std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> serving_;
  std::vector<Exchange> exchanges_;
};

}  // namespace nolm::mcp::testing
