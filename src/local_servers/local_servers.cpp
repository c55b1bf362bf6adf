/*
 * Lists the development servers of a session by reading its agent's process id, scanning for
 * listeners on the blocking pool with that id and the session's folder, and then adding the links
 * of shared ports.
 */
#include "local_servers/local_servers.h"

#include <optional>

#include "engine/live_sessions.h"
#include "relay_bridge/share_table.h"
#include "runtime/blocking.h"
#include "store/session_queries.h"

namespace nolm::local_servers {

namespace {

// The agent's process id while it runs, read under the slot's own lock.
boost::asio::awaitable<std::optional<std::uint32_t>> running_agent_pid(std::string session_id) {
  auto slot = co_await engine::live_session(std::move(session_id));
  if (!slot || !*slot) co_return std::nullopt;
  auto guard = co_await (*slot)->lock.lock();
  auto& agent = (*slot)->agent;
  if (!agent || !agent->child) co_return std::nullopt;
  auto status = agent->child->try_wait();
  // A failed query and a child that has already exited both count as not running. The lock is
  // released on return, so the pid is only a snapshot.
  if (!status || status->has_value()) co_return std::nullopt;
  co_return static_cast<std::uint32_t>(agent->child->pid());
}

}  // namespace

boost::asio::awaitable<Result<std::vector<platform::LocalServer>>> list_local_servers(
    std::string session_id) {
  auto pid = co_await running_agent_pid(session_id);
  auto entry_or = co_await store::find_session(session_id);
  auto entry = CO_TRY(std::move(entry_or));
  std::optional<std::filesystem::path> folder;
  if (entry && !entry->cwd.empty()) folder = entry->cwd;
  // The scan captures copies, since it runs on another thread.
  auto scan = [pid, folder] { return platform::find_local_servers(pid, folder); };
  auto servers_or = co_await runtime::spawn_blocking(std::move(scan));
  auto servers = CO_TRY(std::move(servers_or));
  auto shares = relay_bridge::session_shares(session_id);
  for (auto& server : servers) {
    for (const auto& share : shares) {
      // Matched by port alone; a server without a share keeps its field as the scan left it.
      if (share.port == server.port) server.share = share.url;
    }
  }
  co_return std::move(servers);
}

}  // namespace nolm::local_servers
