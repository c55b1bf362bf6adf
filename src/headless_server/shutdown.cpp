#include "headless_server/shutdown.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/live_sessions.h"
#include "git/snapshots.h"
#include "headless_server/command_endpoint.h"
#include "relay_bridge/remote_access.h"
#include "runtime/blocking.h"
#include "runtime/runtime.h"
#include "shared/processes.h"
#include "tunnel_client/tunnels.h"

namespace nolm::server {
namespace {

// SIGINT and SIGTERM, caught from now on (one that arrives before the wait
// is kept for it); none when they cannot be.
std::unique_ptr<asio::signal_set> interrupt_signals(const asio::any_io_executor& executor) {
  auto signals = std::make_unique<asio::signal_set>(executor);
  boost::system::error_code ec;
  signals->add(SIGINT, ec);
  if (!ec) signals->add(SIGTERM, ec);
  if (ec) return nullptr;
  return signals;
}

constexpr auto kStopSessionsLimit = std::chrono::seconds(3);
// The relay hears of each tunnel's end; one that does not answer is cut.
constexpr auto kStopTunnelsLimit = std::chrono::seconds(2);
// Long enough for a reader on a machine loaded well past its cores (2 s was
// not); the wait ends as soon as every agent's exit is logged.
constexpr auto kAfterKillLimit = std::chrono::seconds(5);

std::atomic<bool> g_shutting_down{false};

// Signals after the first keep being caught, and change nothing, until the
// process ends: one with the default action would kill the server before
// its descendants.
asio::awaitable<void> absorb_signals(asio::signal_set& signals) {
  for (;;) {
    auto [waited, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waited) co_return;
  }
}

// Runs the stop as a task of its own and waits for it at most `limit`: a
// stop that hangs is left behind, and the kill that follows ends its
// processes anyway.
using StopDone = std::shared_ptr<std::atomic<bool>>;

// Waits until the stop is done or `limit` passed.
asio::awaitable<void> wait_for_stop(const StopDone& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done->load() && std::chrono::steady_clock::now() < deadline) {
    co_await runtime::sleep_for(std::chrono::milliseconds(10));
  }
}

asio::awaitable<StopDone> stop_within(StopSessions stop, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto stopping = [](StopSessions stop) -> asio::awaitable<void> { co_await stop(); };
  auto finished = [done](std::exception_ptr) { done->store(true); };
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, stopping(std::move(stop)), std::move(finished));
  co_await wait_for_stop(done, limit);
  co_return done;
}

asio::awaitable<void> shut_down_on_signal(std::unique_ptr<asio::signal_set> signals) {
  auto [waited, number] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  if (waited) co_return;
  auto executor = co_await asio::this_coro::executor;
  // The set lives in this frame, which the shutdown below never leaves.
  asio::co_spawn(executor, absorb_signals(*signals), asio::detached);
  co_await shutdown_server(0);
}

}  // namespace

void watch_interrupt(const asio::any_io_executor& executor) {
  auto signals = interrupt_signals(executor);
  if (!signals) return;
  asio::co_spawn(executor, shut_down_on_signal(std::move(signals)), asio::detached);
}

asio::awaitable<void> shutdown_server(int status) {
  co_await shutdown_server_with(status, [] { return engine::stop_all_sessions(); });
}

asio::awaitable<void> shutdown_server_with(int status, StopSessions stop_sessions) {
  if (g_shutting_down.exchange(true)) {
    // One shutdown runs; a second caller waits for its end.
    for (;;) co_await runtime::sleep_for(std::chrono::hours(1));
  }
  engine::begin_quit();
  relay_bridge::forget_tunnel_url_file(/*for_good=*/true);
  const auto self = static_cast<std::uint32_t>(::getpid());
  auto mark_job = [self] { return shared::mark_descendants(self); };
  auto before = co_await runtime::spawn_blocking(std::move(mark_job));
  auto stopped = co_await stop_within(std::move(stop_sessions), kStopSessionsLimit);
  // A tunnel this server started must not stay published after it.
  (void)co_await stop_within([] { return tunnel_client::stop_started_tunnels(); },
                             kStopTunnelsLimit);
  // The tree now (stopped round by round, so none escapes by forking), and
  // what the first walk found: a process whose agent ended meanwhile has
  // left the tree but not the machine.
  auto marked = before ? std::move(*before) : std::vector<shared::MarkedProcess>{};
  auto kill_job = [self, marked = std::move(marked)] {
    shared::kill_descendants(self);
    shared::kill_marked(marked);
    // The exit below unwinds no snapshot; their git is ended now.
    git::remove_running_snapshot_indexes();
    remove_command_endpoint();
  };
  co_await runtime::spawn_blocking(std::move(kill_job));
  // An agent slow to stop (OpenCode on a loaded machine) is ended by the
  // kill: its reader then sees the end of its output at once and logs the
  // turn it cut as failed. A moment for that, so no log keeps a turn open.
  co_await wait_for_stop(stopped, kAfterKillLimit);
  // Lines already written reach their file; then the process ends at once:
  // no unwinding, no exit handlers, no wait for the runtime's other tasks.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace nolm::server
