#include "local_servers/share_port.h"

#include <algorithm>

#include "local_servers/local_servers.h"
#include "tunnels/share_table.h"

namespace nolm::local_servers {

boost::asio::awaitable<Result<std::string>> share_port(std::string session_id, std::string,
                                                       std::uint16_t port) {
  for (const auto& share : tunnels::session_shares(session_id)) {
    if (share.port == port) co_return share.url;
  }
  auto servers = co_await list_local_servers(session_id);
  if (!servers) co_return std::unexpected(servers.error());
  if (std::ranges::find(*servers, port, &platform::LocalServer::port) == servers->end()) {
    co_return std::unexpected("nothing in this session is serving port " + std::to_string(port) +
                              ". Only the session's own dev servers can be shared.");
  }
  co_return std::unexpected(
      std::string("sharing through the relay is not available in this build yet."));
}

void unshare_port(const std::string& session_id, std::uint16_t port) {
  tunnels::stop_share(session_id, port);
}

}  // namespace nolm::local_servers
