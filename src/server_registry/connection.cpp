// The connection task of one server: how each attempt reaches the server
// (this machine's own, over SSH, or at its stored address), the link it
// runs once connected, and the waits between attempts.
#include "server_registry/connection.h"

#include <unistd.h>

#include <mutex>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "analytics/feature_usage.h"
#include "base/log.h"
#include "issues/credentials.h"
#include "launchd/server_login.h"
#include "machines/machine_tunnels.h"
#include "machines/server_list.h"
#include "relay_bridge/network_watch.h"
#include "server_registry/cloud_machines.h"
#include "server_registry/quick_tunnel.h"
#include "server_registry/registry.h"
#include "server_registry/relayed.h"
#include "server_registry/releases.h"
#include "server_registry/sandbox.h"
#include "server_registry/start.h"
#include "shared/serve_owner.h"
#include "ssh/forward.h"
#include "store/credentials.h"
#include "store/data_dir.h"

namespace nolm::servers {

namespace {

using machines::ServerSocket;

constexpr std::string_view kTunnelMovedText =
    "The server's tunnel has a new address. Paste it here: nolm service status on the server "
    "prints it.";

// Whether this task was aborted: the registry restarted or removed the
// connection, and nothing of this task may report any more.
asio::awaitable<bool> aborted() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

json hello_frame(const std::string& token) {
  return json{{"counts", true}, {"deflate", true}, {"token", token}, {"v", 1}};
}

// The greeting of a server reached by its address and token.
asio::awaitable<std::expected<machines::OpenedServer, machines::SocketFailure>> token_hello(
    std::string address, const std::string& token) {
  co_return co_await machines::open_server_socket(std::move(address), hello_frame(token));
}

std::string restart_frame() {
  return json{{"args", json::object()}, {"cmd", "restart_when_idle"}, {"id", 0}}.dump();
}

// Sends the restart request ahead of the link; its answer is not awaited.
asio::awaitable<void> ask_restart_when_idle(ServerSocket& ws) {
  const std::string frame = restart_frame();
  co_await ws.visit([&](auto& s) {
    s.text(true);
    return s.async_write(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
  });
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A blank one counts as none; any other is sent as it is stored.
asio::awaitable<std::string> stored_token(const std::string& id) {
  co_return (co_await issues::issue_credential(machines::server_key(id))).value_or("");
}

asio::awaitable<void> refresh_cloud_in_background() { (void)co_await refresh_cloud_machines(); }

asio::awaitable<void> refresh_releases_after_connecting() {
  (void)co_await fetch_server_releases(std::chrono::hours(1));
}

// Records the open connection in the entry (its address, token and what the
// server told of itself) and serves it; false when the entry is gone.
asio::awaitable<bool> serve_open_link(const std::string& id, machines::OpenedServer& opened,
                                      const std::string& address, const std::string& token,
                                      bool read_releases = false) {
  std::shared_ptr<ServerSocket> ws(std::move(opened.ws));
  auto recorded = with_servers([&]() -> std::optional<bool> {
    ServerEntry* e = find_entry(id);
    if (!e || stale_writer(*e)) return std::nullopt;
    e->link = std::make_pair(address, token);
    e->facts = opened.welcome;
    e->restarting = false;
    e->ended = false;
    if (!opened.welcome.os || e->config.os == opened.welcome.os) return false;
    e->config.os = opened.welcome.os;
    return !e->via && id != kLocalId;
  });
  if (!recorded) co_return false;
  if (*recorded) {
    if (auto saved = co_await persist_servers(); !saved) log_line("[servers err] " + saved.error());
  }
  // Its update hint needs releases no older than an hour.
  if (read_releases) spawn_registry_work(refresh_releases_after_connecting());
  co_await run_server_link(id, ws);
  // Ended by itself, not by an abort: marked before the task records it.
  if (!co_await aborted()) mark_server_ended(id);
  co_return true;
}

}  // namespace

std::filesystem::path login_server_program(const std::filesystem::path& self) {
  // The headless program beside this one is the same server without the
  // window's toolkit: a third of the memory for a server that runs always.
  auto small = self.parent_path() / "nolm-serve";
  return ::access(small.c_str(), X_OK) == 0 ? small : self;
}

asio::awaitable<Result<void>> ensure_login_server(std::filesystem::path executable) {
  std::string program = executable.string();
  if (program.empty()) {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) co_return std::unexpected(std::string("no path to this binary"));
    program = login_server_program(self).string();
  }
  auto dir_or = co_await store::resolve_data_dir();
  auto dir = CO_TRY(std::move(dir_or));
  const std::string log = (dir / "server.log").string();
  std::vector<std::pair<std::string, std::string>> env;
  // An empty NOLM_HOME is left out; NOLM_NO_ANALYTICS set at all turns
  // analytics off, so it is passed even when empty.
  if (const char* home = std::getenv("NOLM_HOME"); home && *home)
    env.emplace_back("NOLM_HOME", home);
  if (const char* off = std::getenv("NOLM_NO_ANALYTICS"))
    env.emplace_back("NOLM_NO_ANALYTICS", off);
  launchd::set_server_login_item(program, log, env);
  co_return launchd::start_server_process(co_await asio::this_coro::executor, program, log);
}

namespace {

// This machine's server, at login and now. Its failures show as the next
// pass's read or connect error.
asio::awaitable<void> start_local_server_now() {
  (void)co_await ensure_login_server(registry_options().executable);
}

// The data directory and "serve-token" private to this user, and the
// listener on serve-port's port this user's (and, when serve-port names its
// process, that process's).
asio::awaitable<std::expected<void, std::string>> local_server_owned() {
  auto dir_or = co_await store::resolve_data_dir();
  auto dir = CO_TRY(std::move(dir_or));
  std::ifstream in(dir / "serve-port");
  std::stringstream text;
  text << in.rdbuf();
  std::string lines = text.str();
  shared::ServePort serve;
  if (auto named = shared::read_serve_port(lines)) {
    serve = *named;
  } else {
    // Without a pid line only the listener's owner can be checked.
    auto first = lines.substr(0, lines.find('\n'));
    std::uint32_t port = 0;
    auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), port);
    if (ec != std::errc() || port == 0 || port > 65535)
      co_return std::unexpected(std::string("serve-port names no port"));
    serve.port = static_cast<std::uint16_t>(port);
  }
  co_return shared::check_serve_owner(dir, serve);
}

// One pass of the local path; the caller starts the next.
asio::awaitable<void> local_pass() {
  const auto options = registry_options();
  auto address = co_await read_local_server_address();
  if (co_await aborted()) co_return;
  // The token goes only to a server that is this user's own: whoever else
  // listens on the port could use it to drive everything.
  if (address) {
    auto owner = co_await local_server_owned();
    // Said once per reason: the pass repeats every half second.
    static std::mutex logged_mutex;
    static std::string logged;  // the reason last logged, empty once trusted again
    {
      std::lock_guard lock(logged_mutex);
      const std::string reason = owner ? std::string() : owner.error();
      if (!reason.empty() && reason != logged)
        log_line("[servers] not linking to this machine's server: " + log_safe(reason));
      logged = reason;
    }
    if (!owner)
      address = std::unexpected("The server on this machine cannot be trusted: " + owner.error());
  }
  if (!address) {
    set_server_state(kLocalId, ServerStatus::Disconnected, std::nullopt, address.error(),
                     std::nullopt);
  } else {
    json hello = hello_frame(address->token);
    hello["host"] = json{{"browser", true}};
    auto opened =
        co_await machines::open_server_socket(address->address, hello, std::chrono::seconds(5));
    if (co_await aborted()) co_return;
    if (!opened) {
      set_server_state(kLocalId, ServerStatus::Disconnected, std::nullopt, opened.error().text,
                       std::nullopt);
    } else {
      if (address->stale && options.start_local) co_await ask_restart_when_idle(*opened->ws);
      const std::string local = kLocalId;
      const bool served =
          co_await serve_open_link(local, *opened, address->address, address->token);
      if (!served) co_return;
      if (co_await aborted()) co_return;
      set_server_state(kLocalId, ServerStatus::Disconnected, std::nullopt,
                       std::string("The server on this machine restarted."), std::nullopt);
    }
  }
  if (options.start_local) co_await start_local_server_now();
  co_await pause(options.local_pause);
}

struct Attempt {
  std::chrono::milliseconds delay;
  std::uint64_t seen;
};

// Connected over `opened`: the link runs until it ends.
asio::awaitable<bool> connected(const std::string& id, machines::OpenedServer& opened,
                                const std::string& address, const std::string& token,
                                const char* via, Attempt& attempt) {
  attempt.delay = registry_options().retry_base;
  analytics::track_event("feature_used", json{{"feature", "server_connected"}, {"via", via}},
                         std::string("server_connected:") + via);
  if (opened.welcome.stale) co_await ask_restart_when_idle(*opened.ws);
  const bool served =
      co_await serve_open_link(id, opened, address, token, registry_options().read_releases);
  if (!served) co_return false;
  if (co_await aborted()) co_return false;
  set_server_state(id, ServerStatus::Disconnected, std::nullopt, std::string("connection lost"),
                   std::nullopt);
  co_return true;
}

// After a bootstrap: the tunnel address learnt, kept as "url", and the
// token stored for it (or dropped without one).
asio::awaitable<void> record_ssh_facts(const std::string& id, const ssh::SshTunnel& forward) {
  // (the new address, whether it changed), none when the entry is gone
  auto learnt = with_servers([&]() -> std::optional<std::pair<std::string, bool>> {
    ServerEntry* e = find_entry(id);
    if (!e || stale_writer(*e)) return std::nullopt;
    std::string address;
    if (forward.tunnel_url) {
      address = machines::server_ws_url(*forward.tunnel_url).value_or("");
    } else if (forward.tunnel_coming) {
      address = e->config.url;
    }
    const bool changed = address != e->config.url;
    e->config.url = address;
    return std::make_pair(address, changed);
  });
  if (!learnt) co_return;
  const auto& [address, changed] = *learnt;
  const std::string key = machines::server_key(id);
  const std::optional<std::string> have = co_await issues::issue_credential(key);
  if (!address.empty() && have != forward.token) {
    (void)co_await issues::save_issue_credential(key, forward.token);
  } else if (address.empty() && have) {
    (void)co_await issues::save_issue_credential(key, std::nullopt);
  }
  if (changed) {
    if (auto saved = co_await persist_servers(); !saved) log_line("[servers err] " + saved.error());
  }
}

// A machine that the server `via_id` shares as `remote`: a further
// WebSocket to that server with its token and the machine's id as "via",
// passed on there.
asio::awaitable<void> connect_relayed_server(const std::string& id, const std::string& via_id,
                                             const std::string& remote) {
  const auto options = registry_options();
  Attempt attempt{options.retry_base, relay_bridge::network_online_signal()};
  for (;;) {
    if (co_await aborted()) co_return;
    struct Pass {
      std::optional<std::pair<std::string, std::string>> carrier;
      bool disconnected = false;
    };
    auto pass = with_servers([&]() -> std::optional<Pass> {
      ServerEntry* e = find_entry(id);
      if (!e) return std::nullopt;
      Pass p{std::nullopt, e->status == ServerStatus::Disconnected};
      if (ServerEntry* carrier = find_entry(via_id)) p.carrier = carrier->link;
      return p;
    });
    if (!pass) co_return;
    if (!pass->carrier) {
      // Told once per outage; looked at again every poll, without backoff.
      if (!pass->disconnected)
        set_server_state(id, ServerStatus::Disconnected, std::nullopt,
                         std::string("Its server is not connected."), std::nullopt);
      co_await pause(options.carrier_poll);
      continue;
    }
    const auto [address, token] = *pass->carrier;
    set_server_state(id, ServerStatus::Connecting, std::nullopt, std::nullopt, std::nullopt);
    json hello = hello_frame(token);
    hello["via"] = remote;
    auto opened = co_await machines::open_server_socket(address, hello, std::chrono::seconds(5));
    if (co_await aborted()) co_return;
    if (!opened) {
      set_server_state(id, ServerStatus::Disconnected, std::nullopt, opened.error().text,
                       std::nullopt);
      co_await wait_before_retry(attempt.delay, attempt.seen);
      continue;
    }
    if (const auto& identity = opened->welcome.identity;
        identity && co_await relayed_target_known(*identity)) {
      opened->ws.reset();
      with_servers([&] {
        ServerEntry* e = find_entry(id);
        if (!e || stale_writer(*e)) return;
        e->superseded = true;
        e->facts = opened->welcome;
        // This task itself: detached, not aborted; it ends here.
        e->task.reset();
      });
      set_server_state(id, ServerStatus::Disconnected, std::nullopt, std::nullopt, std::nullopt);
      co_return;
    }
    attempt.delay = options.retry_base;
    const bool served = co_await serve_open_link(id, *opened, address, token);
    if (!served) co_return;
    if (co_await aborted()) co_return;
    set_server_state(id, ServerStatus::Disconnected, std::nullopt, std::string("connection lost"),
                     std::nullopt);
    co_await wait_before_retry(attempt.delay, attempt.seen);
  }
}

}  // namespace

asio::awaitable<void> run_server_connection(std::string id) {
  const auto options = registry_options();
  Attempt attempt{options.retry_base, relay_bridge::network_online_signal()};
  const auto via = with_servers([&]() -> std::optional<std::pair<std::string, std::string>> {
    ServerEntry* e = find_entry(id);
    return e ? e->via : std::nullopt;
  });
  if (via) {
    co_await connect_relayed_server(id, via->first, via->second);
    co_return;
  }
  auto wait = [&attempt]() -> asio::awaitable<bool> {
    co_await wait_before_retry(attempt.delay, attempt.seen);
    co_return !co_await aborted();
  };
  for (;;) {
    if (co_await aborted()) co_return;
    auto stored = with_servers([&]() -> std::optional<Saved> {
      ServerEntry* e = find_entry(id);
      if (!e) return std::nullopt;
      return e->config;
    });
    if (!stored) co_return;
    const Saved config = std::move(*stored);
    set_server_state(id, ServerStatus::Connecting,
                     config.ssh ? std::optional(ConnectStage::Connecting) : std::nullopt,
                     std::nullopt, std::nullopt);
    if (id == kLocalId) {
      co_await local_pass();
      continue;
    }
    if (config.cloud) {
      if (sandbox_stopped(id)) {
        set_server_state(id, ServerStatus::Disconnected, std::nullopt, std::string("Stopped"),
                         std::nullopt);
        co_return;
      }
    }
    const std::string token = co_await stored_token(id);
    if (co_await aborted()) co_return;

    if (!config.ssh) {
      auto opened = co_await token_hello(config.url, token);
      if (co_await aborted()) co_return;
      if (opened) {
        const bool again = co_await connected(id, *opened, config.url, token, "address", attempt);
        if (!again) co_return;
      } else {
        // A quick tunnel that is gone never answers again: only the user
        // can give its new address.
        const bool gone = co_await quick_tunnel_gone(config.url);
        if (co_await aborted()) co_return;
        if (gone) {
          set_server_state(id, ServerStatus::Disconnected, std::nullopt,
                           std::string(kTunnelMovedText), ssh::Fix{ssh::fix::NewAddress{}});
          co_return;
        }
        set_server_state(id, ServerStatus::Disconnected, std::nullopt, opened.error().text,
                         std::nullopt, opened.error().refused);
        // The service may know where the machine went, or that it stopped.
        if (config.cloud) spawn_registry_work(refresh_cloud_in_background());
      }
      if (!co_await wait()) co_return;
      continue;
    }

    set_server_state(id, ServerStatus::Connecting, ConnectStage::Connecting, std::nullopt,
                     std::nullopt);
    const ssh::StageReporter report = [id](ConnectStage stage) {
      set_server_state(id, ServerStatus::Connecting, stage, std::nullopt, std::nullopt);
    };
    const ssh::Target target = *config.ssh;
    auto forward = co_await ssh::open_ssh_tunnel(target, report);
    if (co_await aborted()) co_return;
    if (forward) {
      co_await reconcile_sandbox(id, target, forward->boat);
      if (co_await aborted()) co_return;
      co_await record_ssh_facts(id, *forward);
      if (co_await aborted()) co_return;
      const std::string address = machines::tunnel_address(forward->local_port);
      auto opened = co_await token_hello(address, forward->token);
      if (co_await aborted()) co_return;
      if (opened) {
        // The forward lives as long as this attempt's link.
        const bool again = co_await connected(id, *opened, address, forward->token, "ssh", attempt);
        if (!again) co_return;
      } else {
        auto line = ssh::last_stderr_line(*forward->stderr_log);
        set_server_state(id, ServerStatus::Disconnected, std::nullopt,
                         line ? *line : opened.error().text, std::nullopt,
                         !line && opened.error().refused);
        if (config.cloud) spawn_registry_work(refresh_cloud_in_background());
      }
      if (!co_await wait()) co_return;
      continue;
    }
    ssh::SshFailure failure = forward.error();
    if (config.boat) {
      auto decision = co_await recover_sandbox(id, config, failure);
      if (co_await aborted()) co_return;
      if (std::holds_alternative<RetryNow>(decision)) continue;
      if (std::holds_alternative<SandboxStopped>(decision)) {
        co_await wait_while_stopped(id, config.boat->id);
        if (co_await aborted()) co_return;
        continue;
      }
      if (auto* replaced = std::get_if<ReplaceMessage>(&decision))
        failure.message = replaced->message;
      // A sandbox on its way back is waited for, whatever ssh said.
      if (sandbox_resuming(id)) failure.needs_user = false;
    }
    if (!config.url.empty()) {
      auto opened = co_await token_hello(config.url, token);
      if (co_await aborted()) co_return;
      if (opened) {
        const bool again = co_await connected(id, *opened, config.url, token, "address", attempt);
        if (!again) co_return;
        if (!co_await wait()) co_return;
        continue;
      }
    }
    if (!failure.needs_user || config.url.empty()) {
      set_server_state(id, ServerStatus::Disconnected, std::nullopt, failure.message, failure.fix);
      if (failure.needs_user) co_return;
      if (!co_await wait()) co_return;
      continue;
    }
    // Permanent over SSH, but the address may answer yet.
    set_server_state(id, ServerStatus::Disconnected, std::nullopt,
                     "Waiting for its tunnel address to answer. " + failure.message, failure.fix);
    for (;;) {
      if (!co_await wait()) co_return;
      auto opened = co_await token_hello(config.url, token);
      if (co_await aborted()) co_return;
      if (opened) {
        const bool again = co_await connected(id, *opened, config.url, token, "address", attempt);
        if (!again) co_return;
        break;
      }
    }
    if (!co_await wait()) co_return;
  }
}

}  // namespace nolm::servers
