#include "server/shutdown.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/processes.h"
#include "runtime/blocking.h"

namespace nolm::server {
namespace {

asio::awaitable<std::set<std::uint32_t>> snapshot_descendants() {
  auto job = [] {
    return descendant_set(platform::process_table(), static_cast<std::uint32_t>(::getpid()));
  };
  auto found = co_await runtime::spawn_blocking(std::move(job));
  if (!found) co_return std::set<std::uint32_t>{};
  co_return std::move(*found);
}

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

asio::awaitable<void> shut_down_on_signal(std::unique_ptr<asio::signal_set> signals) {
  auto [waited, number] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  if (waited) co_return;
  boost::system::error_code ec;
  signals->clear(ec);
  co_await shutdown_server(0);
}

}  // namespace

std::set<std::uint32_t> descendant_set(const std::vector<platform::ProcessEntry>& table,
                                       std::uint32_t self) {
  std::set<std::uint32_t> set{self};
  // Repeat until a pass adds nothing, so the order of the table does not matter.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& entry : table) {
      if (entry.pid == self || set.contains(entry.pid) || !set.contains(entry.parent_pid)) continue;
      set.insert(entry.pid);
      grew = true;
    }
  }
  return set;
}

void start_interrupt_watch(const asio::any_io_executor& executor) {
  auto signals = interrupt_signals(executor);
  if (!signals) return;
  asio::co_spawn(executor, shut_down_on_signal(std::move(signals)), asio::detached);
}

asio::awaitable<void> shutdown_server(int status) {
  // Quitting the session engine, removing the relay address and stopping the
  // live sessions (at most 3 seconds) join here with those subsystems.
  std::set<std::uint32_t> doomed = co_await snapshot_descendants();
  std::set<std::uint32_t> later = co_await snapshot_descendants();
  doomed.merge(later);
  auto self = static_cast<std::uint32_t>(::getpid());
  for (std::uint32_t pid : doomed) {
    if (pid != self) platform::kill_process(pid);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace nolm::server
