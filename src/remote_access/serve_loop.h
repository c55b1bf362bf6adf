#pragma once
// What the local server lends remote access, which lies below it: its token
// and its accept loop, run on the serving task's own loopback listener.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.h"

namespace nolm::remote_access {

struct ServeHooks {
  std::function<boost::asio::awaitable<Result<std::string>>()> token;
  // Serves the local-server protocol on the listener until it fails; the
  // failure's text, or none when it ended without one.
  std::function<boost::asio::awaitable<std::optional<std::string>>(
      boost::asio::ip::tcp::acceptor listener, std::shared_ptr<const std::string> token,
      std::filesystem::path tunnel_url)>
      serve;
};

// Installed once by the server at its start.
void install_serve_hooks(ServeHooks hooks);

}  // namespace nolm::remote_access
