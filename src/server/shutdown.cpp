#include "server/shutdown.h"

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

#include "platform/processes.h"
#include "runtime/blocking.h"
#include "runtime/runtime.h"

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

std::atomic<bool> g_shutting_down{false};
std::atomic<bool> g_hurried{false};

// Signals after the first keep being caught until the process ends: one
// with the default action would kill the server before its descendants.
asio::awaitable<void> absorb_signals(asio::signal_set& signals) {
  for (;;) {
    auto [waited, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waited) co_return;
    g_hurried = true;
  }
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

void start_interrupt_watch(const asio::any_io_executor& executor) {
  auto signals = interrupt_signals(executor);
  if (!signals) return;
  asio::co_spawn(executor, shut_down_on_signal(std::move(signals)), asio::detached);
}

bool shutdown_hurried() { return g_hurried; }

asio::awaitable<void> shutdown_server(int status) {
  if (g_shutting_down.exchange(true)) {
    // One shutdown runs; a second caller only hurries it and waits for the end.
    g_hurried = true;
    for (;;) co_await runtime::sleep_for(std::chrono::hours(1));
  }
  // Quitting the session engine, removing the relay address and stopping the
  // live sessions (at most 3 seconds) join here with those subsystems.
  // Stopped round by round before they are killed, so none escapes by forking.
  co_await runtime::spawn_blocking(
      [] { platform::kill_descendants(static_cast<std::uint32_t>(::getpid())); });
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace nolm::server
