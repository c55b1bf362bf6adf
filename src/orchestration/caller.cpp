#include "orchestration/caller.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <unordered_set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/os_error.h"
#include "engine/live_sessions.h"
#include "platform/process_table.h"
#include "runtime/own_children.h"

namespace nolm::orchestration {

RequestCaller caller_in_tree(pid_t peer, const CallerTree& tree) {
  RequestCaller caller;
  caller.pid = peer;
  if (peer <= 0) return caller;
  auto self = static_cast<std::uint32_t>(peer);
  if (self == tree.server_pid) return caller;
  std::unordered_set<std::uint32_t> seen;
  std::uint32_t below = 0;  // the process met before this one
  for (std::uint32_t pid = self; pid > 1 && seen.insert(pid).second;) {
    if (auto agent = tree.agents.find(pid); agent != tree.agents.end()) {
      caller.session_id = agent->second;
      return caller;
    }
    if (pid == tree.server_pid) {
      caller.orphan = !(tree.started_by_server && tree.started_by_server(below));
      return caller;
    }
    auto parent = tree.parents.find(pid);
    if (parent == tree.parents.end()) break;
    below = pid;
    pid = parent->second;
  }
  return caller;
}

RequestCaller caller_from_proc(pid_t peer, std::unordered_map<std::uint32_t, std::string> agents) {
  CallerTree tree;
  tree.server_pid = static_cast<std::uint32_t>(::getpid());
  tree.started_by_server = [](std::uint32_t pid) {
    return runtime::is_own_child(static_cast<int>(pid));
  };
  tree.agents = std::move(agents);
  // Only the peer's own line of ancestors is read.
  if (peer > 0) {
    auto below = static_cast<std::uint32_t>(peer);
    for (auto parent : platform::process_ancestors(below)) {
      tree.parents.emplace(below, parent);
      below = parent;
    }
  }
  return caller_in_tree(peer, tree);
}

asio::awaitable<RequestCaller> prove_caller(pid_t peer) {
  std::unordered_map<std::uint32_t, std::string> agents;
  auto live = co_await engine::live_agent_pids();
  for (auto& agent : live) {
    agents.emplace(static_cast<std::uint32_t>(agent.pid), std::move(agent.session_id));
  }
  // The ancestors are read after the agents, so an agent started meanwhile
  // is seen with its parent link.
  co_return caller_from_proc(peer, std::move(agents));
}

asio::awaitable<void> adopt_and_reap_orphans() {
  if (!runtime::become_child_subreaper()) {
    log_line("[orchestration err] could not become the reaper of orphaned processes: " +
             os_error_text(errno));
    co_return;
  }
  asio::signal_set ended(co_await asio::this_coro::executor, SIGCHLD);
  for (;;) {
    runtime::reap_adopted_children();
    auto [error, signal] = co_await ended.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)signal;
    if (error == asio::error::operation_aborted) co_return;
  }
}

pid_t peer_pid(int socket_fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return 0;
  return peer.pid;
}

}  // namespace nolm::orchestration
