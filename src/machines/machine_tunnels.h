#pragma once
// The SSH tunnels of listed machines: at most one live forward per machine
// id in a process-wide table, the per-machine lock that orders replacing
// one, and the ways a tunnel leaves (its ssh ended, a failed hello over it,
// the machine dropped or switched off, a newer tunnel of the same machine).

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/async_mutex.h"

namespace nolm::ssh {
struct SshTunnel;
}

namespace nolm::machines {

namespace asio = boost::asio;

// "ws://127.0.0.1:{port}": where a tunnel's forward answers here.
std::string tunnel_address(uint16_t local_port);

struct TunnelReach {
  std::string address;
  std::string token;
};

// The live tunnel of the machine: its address and token while its ssh runs;
// a tunnel whose ssh ended (or whose state cannot be read) is taken out and
// dropped, and none is given.
std::optional<TunnelReach> local_ws_url(std::string_view id);

// Drops the machine's tunnel when its address is `address` (a newer one that
// replaced it meanwhile stays).
void drop_machine_connection(std::string_view id, std::string_view address);

// The lock that serialises making and dropping the machine's tunnel;
// created on first use and kept.
std::shared_ptr<runtime::AsyncMutex> machine_lock(std::string_view id);

// Under the machine's lock: removes and drops its tunnel, killing its ssh.
asio::awaitable<void> drop_machine_tunnel(std::string id);

// Drops the tunnels of machines that `listed` (the ids of "servers.json")
// no longer names: another program (the desktop app) may have removed them.
// Gives the ids dropped. Called under the list's lock.
asio::awaitable<std::vector<std::string>> drop_unlisted_tunnels(std::set<std::string> listed);

// Puts the tunnel in the table under the id; one there before is dropped.
void keep_tunnel(std::string id, ssh::SshTunnel forward);

// Keeps a tunnel that is not in the table open for the retire delay, then
// drops it: its caller may still be using its address.
void retire_tunnel(const asio::any_io_executor& executor, ssh::SshTunnel forward);

// 120 s unless a test sets another.
void set_tunnel_retire_delay(std::chrono::milliseconds delay);

// The pid of the machine's tunnel's ssh, when it has one (tests, status).
std::optional<int> tunnel_pid(std::string_view id);

}  // namespace nolm::machines
