/*
 * Reports one presence value to connected servers from two sides: the suspend handler sends at
 * once, and a timed task repeats it. They meet in the generation counter, which the handler raises
 * and the task compares with what its previous pass saw. Both get their targets from
 * connected_servers(), whose copied senders let the pushes happen after the servers' lock is
 * released.
 */
#include "server_registry/presence.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "platform/suspend_watch.h"
#include "server_registry/registry.h"

namespace nolm::servers {

namespace {

// Shared with the suspend handler: the counter alone, and the away time
// under its own lock.
std::atomic<std::uint64_t> g_generation = 0;
std::mutex g_away_mutex;
std::optional<std::chrono::system_clock::time_point> g_last_away;  // guarded by g_away_mutex
std::atomic<std::uint64_t> g_passes = 0;

std::mutex g_watch_mutex;
std::unique_ptr<platform::SuspendWatch> g_watch;  // guarded by g_watch_mutex

}  // namespace

std::vector<std::pair<std::string, LinkSender>> connected_servers() {
  return with_servers([] {
    std::vector<std::pair<std::string, LinkSender>> out;
    for (const ServerEntry& e : servers_table()) {
      if (e.config.id == kLocalId || e.status != ServerStatus::Connected || !e.sender) continue;
      out.emplace_back(e.config.id, *e.sender);
    }
    return out;
  });
}

void send_set_present(const LinkSender& connection, bool present) {
  (void)connection.push(server_call_frame("set_present", {{"present", present}}).second);
}

bool present_here() { return false; }

void on_system_suspend() {
  {
    // Held for the assignment alone, so this lock is released before connected_servers() takes the
    // servers' lock.
    std::lock_guard lock(g_away_mutex);
    g_last_away = std::chrono::system_clock::now();
  }
  g_generation.fetch_add(1);
  const bool present = present_here();
  for (const auto& [id, connection] : connected_servers()) send_set_present(connection, present);
}

std::uint64_t presence_generation() { return g_generation.load(); }
std::uint64_t presence_passes() { return g_passes.load(); }

asio::awaitable<void> run_presence(std::chrono::milliseconds pass) {
  struct Told {
    std::chrono::steady_clock::time_point at;
    // Kept to recognise the link with same_queue(). As a sender it also counts towards the queue
    // staying open until the entry is replaced or erased.
    LinkSender connection;
    bool value = false;
  };
  // What it has seen at its start (0 in a process that starts it once):
  // a suspend before it is no news to it.
  std::uint64_t last_generation = g_generation.load();
  std::map<std::string, Told> told;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const std::uint64_t generation = g_generation.load();
    // Compared for inequality, so several suspends between two passes, say from 3 to 5, lead to
    // one repeat.
    const bool changed = generation != last_generation;
    last_generation = generation;
    const auto now = std::chrono::steady_clock::now();
    auto servers = connected_servers();
    // Entries of servers no longer connected go first. One that comes back later starts without an
    // entry and is next told after a suspend.
    std::erase_if(told, [&](const auto& item) {
      return std::ranges::none_of(servers, [&](const auto& s) { return s.first == item.first; });
    });
    const bool value = present_here();
    for (const auto& [id, connection] : servers) {
      auto it = told.find(id);
      // The id alone is not enough: after a reconnect between two passes the id still matches but
      // the queue differs, and the old value was told on the old link.
      const bool value_moved = it != told.end() && it->second.connection.same_queue(connection) &&
                               it->second.value != value;
      if (!changed && !value_moved) continue;
      send_set_present(connection, value);
      told.insert_or_assign(id, Told{now, connection, value});
    }
    g_passes.fetch_add(1);
    // Set after the sends, so `pass` is the gap between passes, not a fixed rate.
    timer.expires_after(pass);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void start_presence(std::chrono::milliseconds pass) {
  {
    std::lock_guard lock(g_watch_mutex);
    // A later start keeps the existing watch, but the task below is spawned on every call.
    if (!g_watch) {
      auto watch = platform::watch_system_suspend(on_system_suspend);
      if (watch) {
        g_watch = std::move(*watch);
      } else {
        log_line("[presence err] " + watch.error());
      }
    }
  }
  spawn_registry_work(run_presence(pass));
}

void stop_presence_for_tests() {
  std::unique_ptr<platform::SuspendWatch> watch;
  {
    std::lock_guard lock(g_watch_mutex);
    // Moved out under the lock and destroyed after it, so the watch's teardown does not run with
    // g_watch_mutex held.
    watch = std::move(g_watch);
  }
  watch.reset();
}

}  // namespace nolm::servers
