#pragma once
// The loopback server's accept loop and the set of its connection tasks:
// each connection runs as a task of the set, leaves it when it ends, and is
// aborted when the loop is dropped. Internal to the server area.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.h"

namespace nolm::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class ConnectionTasks {
 public:
  // Called with the number of running tasks after every change, in order (tests).
  explicit ConnectionTasks(std::function<void(std::size_t)> on_count = {});
  // Aborts every task still running (at its next wait, on its own executor).
  ~ConnectionTasks();
  ConnectionTasks(const ConnectionTasks&) = delete;
  ConnectionTasks& operator=(const ConnectionTasks&) = delete;

  void start(asio::any_io_executor executor, asio::awaitable<void> task);
  std::size_t size() const;

 private:
  struct Running;
  struct State;
  std::shared_ptr<State> state_;
};

// The listening socket handed over to the thread that only accepts, as an
// acceptor there; `acceptor` is closed once that one is set up. On failure
// the error is the cause, and `acceptor` still listens as it did.
Result<tcp::acceptor> move_to_accept_thread(tcp::acceptor& acceptor);

// Accepts connections on `acceptor`, on its own executor, until dropped
// (cancelled): TCP_NODELAY on, then the connection's handler as a task of
// the loop's set, on the accepting thread for a "/file" request already
// received and on `runtime` for any other. After running out of descriptors or memory
// it waits 50 ms before the next accept.
asio::awaitable<void> serve_select_loop(tcp::acceptor acceptor, asio::any_io_executor runtime,
                                        std::shared_ptr<const std::string> token,
                                        std::filesystem::path tunnel_url,
                                        std::function<void(std::size_t)> on_count = {});

}  // namespace nolm::server
