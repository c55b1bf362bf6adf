#include "machines/machine_tunnels.h"

#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/unicode.h"
#include "machines/machines.h"
#include "machines/server_list.h"
#include "ssh/address.h"
#include "ssh/forward.h"
#include "store/credentials.h"

namespace nolm::machines {

namespace {

struct Tunnels {
  std::mutex mutex;
  // Held only for one lookup, insertion or removal, with the drop of what it
  // took out (which kills that ssh without waiting on anything else).
  std::map<std::string, std::unique_ptr<ssh::SshTunnel>, std::less<>> by_id;
};
Tunnels& tunnels() {
  static auto* t = new Tunnels();
  return *t;
}

struct Locks {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<runtime::AsyncMutex>, std::less<>> by_id;
};
Locks& locks() {
  static auto* l = new Locks();
  return *l;
}

std::atomic<std::int64_t> g_retire_ms{120'000};

bool still_running(ssh::SshTunnel& forward) {
  auto ended = forward.process.try_wait();
  return ended && !ended->has_value();
}

}  // namespace

std::string tunnel_address(uint16_t local_port) {
  return "ws://127.0.0.1:" + std::to_string(local_port);
}

std::optional<TunnelReach> local_ws_url(std::string_view id) {
  auto& t = tunnels();
  std::lock_guard lock(t.mutex);
  auto it = t.by_id.find(id);
  if (it == t.by_id.end()) return std::nullopt;
  if (!still_running(*it->second)) {
    t.by_id.erase(it);
    return std::nullopt;
  }
  return TunnelReach{tunnel_address(it->second->local_port), it->second->token};
}

void drop_machine_connection(std::string_view id, std::string_view address) {
  auto& t = tunnels();
  std::lock_guard lock(t.mutex);
  auto it = t.by_id.find(id);
  if (it != t.by_id.end() && tunnel_address(it->second->local_port) == address) t.by_id.erase(it);
}

std::shared_ptr<runtime::AsyncMutex> machine_lock(std::string_view id) {
  auto& l = locks();
  std::lock_guard lock(l.mutex);
  auto& slot = l.by_id[std::string(id)];
  if (!slot) slot = std::make_shared<runtime::AsyncMutex>();
  return slot;
}

asio::awaitable<void> drop_machine_tunnel(std::string id) {
  auto lock = machine_lock(id);
  auto guard = co_await lock->lock();
  auto& t = tunnels();
  std::lock_guard table(t.mutex);
  if (auto it = t.by_id.find(id); it != t.by_id.end()) t.by_id.erase(it);
}

asio::awaitable<std::vector<std::string>> drop_unlisted_tunnels(std::set<std::string> listed) {
  // Not under each machine's lock: its caller holds the list's lock, which
  // a tunnel coming up takes under its machine's lock before it is kept.
  std::vector<std::string> gone;
  auto& t = tunnels();
  std::lock_guard lock(t.mutex);
  for (auto it = t.by_id.begin(); it != t.by_id.end();) {
    if (listed.contains(it->first)) {
      ++it;
      continue;
    }
    gone.push_back(it->first);
    it = t.by_id.erase(it);
  }
  co_return gone;
}

void keep_tunnel(std::string id, ssh::SshTunnel forward) {
  auto kept = std::make_unique<ssh::SshTunnel>(std::move(forward));
  auto& t = tunnels();
  std::lock_guard lock(t.mutex);
  t.by_id[std::move(id)] = std::move(kept);
}

void retire_tunnel(const asio::any_io_executor& executor, ssh::SshTunnel forward) {
  auto task = [](std::shared_ptr<ssh::SshTunnel> held) -> asio::awaitable<void> {
    asio::steady_timer wait(co_await asio::this_coro::executor,
                            std::chrono::milliseconds(g_retire_ms.load()));
    (void)co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    held.reset();
  };
  asio::co_spawn(executor, task(std::make_shared<ssh::SshTunnel>(std::move(forward))),
                 asio::detached);
}

void set_tunnel_retire_delay(std::chrono::milliseconds delay) { g_retire_ms = delay.count(); }

std::optional<int> tunnel_pid(std::string_view id) {
  auto& t = tunnels();
  std::lock_guard lock(t.mutex);
  auto it = t.by_id.find(id);
  if (it == t.by_id.end()) return std::nullopt;
  return it->second->process.pid();
}

asio::awaitable<std::expected<MachineAddress, std::string>> machine_endpoint(ServerConfig machine) {
  if (!machine.ssh) {
    auto stored = co_await store::read_credential(server_key(machine.id));
    std::string token;
    if (stored && *stored && !trim_white_space(**stored).empty()) token = std::move(**stored);
    co_return MachineAddress{machine.url, std::move(token)};
  }
  auto lock = machine_lock(machine.id);
  auto guard = co_await lock->lock();
  if (auto live = local_ws_url(machine.id))
    co_return MachineAddress{std::move(live->address), std::move(live->token)};
  auto forward = co_await ssh::open_ssh_tunnel(*machine.ssh, nullptr);
  if (!forward)
    co_return std::unexpected(ssh::explain_ssh_failure(
        forward.error(), ssh::ssh_login_command(*machine.ssh), "connect it again"));
  MachineAddress reach{tunnel_address(forward->local_port), forward->token};
  {
    // Under the list's lock, which a removal holds while it writes: either
    // the removal comes first and is read here, or the tunnel is kept
    // before it and the drop that follows the write finds it.
    auto list_lock = co_await servers_file_lock();
    bool listed = false;
    if (list_lock) {
      if (auto machines = co_await read_servers()) {
        for (const auto& m : *machines)
          if (m.id == machine.id && !m.off) listed = true;
      }
    }
    if (listed) {
      keep_tunnel(machine.id, std::move(*forward));
      co_return reach;
    }
  }
  // Removed or switched off while the tunnel came up: the caller still
  // gets its answer, but the tunnel is not kept.
  retire_tunnel(co_await asio::this_coro::executor, std::move(*forward));
  co_return reach;
}

}  // namespace nolm::machines
