#include "orchestration/caller.h"

#include <sys/socket.h>
// glibc 2.36's header lacks the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}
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
#include "runtime/own_children.h"
#include "shared/process_table.h"

namespace nolm::orchestration {
namespace {

// SO_PEERPIDFD, which the system headers here may not name yet.
constexpr int kPeerPidfd = 77;

}  // namespace

RequestCaller caller_in_tree(pid_t peer, const CallerTree& tree) {
  RequestCaller caller;
  caller.pid = peer;
  caller.strictest = true;
  if (peer <= 0) return caller;
  auto self = static_cast<std::uint32_t>(peer);
  if (self == tree.server_pid) {
    caller.strictest = false;
    return caller;
  }
  std::unordered_set<std::uint32_t> seen;
  for (std::uint32_t pid = self;;) {
    if (auto agent = tree.agents.find(pid); agent != tree.agents.end()) {
      caller.session_id = agent->second;
      caller.strictest = false;
      return caller;
    }
    // Whatever the server runs that is no agent may carry an agent's words
    // (a cheap-model run's prompt): it gets no more than an orphan.
    if (pid == tree.server_pid) return caller;
    // Only a line that reached its top proves the peer is outside the server.
    if (pid <= 1) {
      caller.strictest = false;
      return caller;
    }
    auto parent = tree.parents.find(pid);
    if (parent == tree.parents.end() || !seen.insert(pid).second) return caller;
    pid = parent->second;
  }
}

RequestCaller caller_from_proc(pid_t peer, std::unordered_map<std::uint32_t, std::string> agents) {
  CallerTree tree;
  tree.server_pid = static_cast<std::uint32_t>(::getpid());
  tree.agents = std::move(agents);
  // Only the peer's own line of ancestors is read.
  if (peer > 0) {
    auto below = static_cast<std::uint32_t>(peer);
    auto line = shared::process_ancestors(below);
    for (auto parent : line.parents) {
      tree.parents.emplace(below, parent);
      below = parent;
    }
    if (line.whole) tree.parents.emplace(below, 0);
  }
  return caller_in_tree(peer, tree);
}

PeerProcess PeerProcess::of_socket(int socket_fd) {
  PeerProcess out;
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0)
    return out;
  out.pid_ = peer.pid;
  // The socket's own reference to the peer cannot name a process that took
  // a reused pid; older kernels lack it, and the pid is opened at once.
  int pidfd = -1;
  size = sizeof pidfd;
  if (::getsockopt(socket_fd, SOL_SOCKET, kPeerPidfd, &pidfd, &size) != 0) pidfd = -1;
  if (pidfd < 0) pidfd = ::pidfd_open(peer.pid, 0);
  out.pidfd_ = pidfd;
  return out;
}

PeerProcess::PeerProcess(PeerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), pidfd_(std::exchange(other.pidfd_, -1)) {}

PeerProcess& PeerProcess::operator=(PeerProcess&& other) noexcept {
  if (this == &other) return *this;
  if (pidfd_ >= 0) ::close(pidfd_);
  pid_ = std::exchange(other.pid_, 0);
  pidfd_ = std::exchange(other.pidfd_, -1);
  return *this;
}

PeerProcess::~PeerProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool PeerProcess::held() const {
  // Signal 0 reaches a live or exited process until it is reaped.
  return pidfd_ >= 0 && ::pidfd_send_signal(pidfd_, 0, nullptr, 0) == 0;
}

asio::awaitable<RequestCaller> prove_caller(const PeerProcess& peer) {
  std::unordered_map<std::uint32_t, std::string> agents;
  auto live = co_await engine::live_agent_pids();
  for (auto& agent : live) {
    agents.emplace(static_cast<std::uint32_t>(agent.pid), std::move(agent.session_id));
  }
  // The ancestors are read after the agents, so an agent started meanwhile
  // is seen with its parent link.
  RequestCaller caller = caller_from_proc(peer.pid(), std::move(agents));
  if (!peer.held()) caller = RequestCaller{.pid = peer.pid(), .session_id = {}, .strictest = true};
  co_return caller;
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

}  // namespace nolm::orchestration
