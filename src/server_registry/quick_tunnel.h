#pragma once
// Whether the quick tunnel at a server's stored address is gone for good:
// such a tunnel gets a new address each time it starts, so a dead one is
// never dialled again and the user is asked for the new one.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/http_client.h"

namespace nolm::servers {

namespace asio = boost::asio;

// The public quick-tunnel service's domain.
inline constexpr std::string_view kQuickTunnelDomain = "trycloudflare.com";

// The host of `address` when it is a "wss" address under "." + `domain`
// (letter case aside), else none.
std::optional<std::string> quick_tunnel_host(std::string_view address, std::string_view domain);

// What the probe reaches the network through; tests put their own.
struct QuickTunnelNet {
  std::function<asio::awaitable<http::HttpResult<http::HttpResponse>>(http::HttpRequest)> get;
  // Whether the host resolves on port 443.
  std::function<asio::awaitable<bool>(std::string host)> resolves;
};
QuickTunnelNet real_quick_tunnel_net();

// Yes when the tunnel host answers 530, or when it cannot be reached, does
// not resolve, and the service's own domain does (the network works).
asio::awaitable<bool> quick_tunnel_gone(std::string address, std::string domain,
                                        QuickTunnelNet net);
asio::awaitable<bool> quick_tunnel_gone(std::string address);

}  // namespace nolm::servers
