#pragma once
// The proxy of one share: an HTTP/1 server on its own loopback port whose
// every request goes on to the session's development server at
// "localhost:{port}", bodies and upgraded streams passed through as they
// come. Dropping its handle closes the listener and every connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::local_servers {

namespace asio = boost::asio;

// The share's link, set once when its route is up.
class LinkCell {
 public:
  void set(std::string link);
  std::optional<std::string> get() const;

 private:
  mutable std::mutex lock_;  // guards link_
  std::optional<std::string> link_;
};

struct ProxyOptions {
  // A visitor whose request head has not come within this is closed.
  std::chrono::milliseconds head{30000};
  // Visitor connections at once; more are closed as they come.
  size_t max_connections = 256;
  // Asked before each new connection to the development server: false when
  // the port is no longer the session's, and the visitor is closed unanswered.
  std::function<asio::awaitable<bool>()> still_served;
};

class ShareProxy {
 public:
  struct State;
  explicit ShareProxy(std::shared_ptr<State> state);
  ~ShareProxy();
  ShareProxy(const ShareProxy&) = delete;
  ShareProxy& operator=(const ShareProxy&) = delete;

  // "127.0.0.1:{port}" of the listener.
  const std::string& local_address() const;
  // Visitor connections open now.
  size_t connections() const;

 private:
  std::shared_ptr<State> state_;
};

// Listens on "127.0.0.1" at a port the system picks ("could not listen: …")
// and serves until dropped.
Result<std::unique_ptr<ShareProxy>> serve_shared_port(std::shared_ptr<LinkCell> link, uint16_t port,
                                                      ProxyOptions options);

}  // namespace nolm::local_servers
