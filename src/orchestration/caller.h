#pragma once
// Who is on the other end of a connection, proven from the peer's process
// rather than taken from the payload: the live session whose agent process
// is the peer or one of its ancestors; a process below the server but below
// no live agent, or one that cannot be proven, which is held at the
// strictest mode; or a process outside the server's tree (the user).

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "orchestration/request_context.h"

namespace nolm::orchestration {

namespace asio = boost::asio;

struct CallerTree {
  // Parent pid by pid, as the peer's line of ancestors links them; a parent
  // of 0 marks the top of a line read whole (a process whose parent lies
  // outside this pid namespace). A pid with no entry broke the line off.
  std::unordered_map<std::uint32_t, std::uint32_t> parents;
  // Session id by the pid of its agent's process.
  std::unordered_map<std::uint32_t, std::string> agents;
  std::uint32_t server_pid = 0;
};

// Walks the peer's ancestors: the first agent met names the session; the
// server reached first (an orphan handed to it, or a child it started that
// is no agent, such as a cheap-model run), a line that breaks off, or an
// unknown peer is held at the strictest mode; a line that reaches its top
// outside the server is the user's, and so is the server itself.
RequestCaller caller_in_tree(pid_t peer, const CallerTree& tree);

// caller_in_tree over the peer's ancestors as /proc gives them now and the
// given agents (session id by pid).
RequestCaller caller_from_proc(pid_t peer, std::unordered_map<std::uint32_t, std::string> agents);

// The process that connected on a Unix socket, held from the accept on: its
// pidfd keeps its pid from going to another process until it is reaped, so
// what /proc says of that pid meanwhile is said of the peer.
class PeerProcess {
 public:
  // No peer: proves nothing.
  PeerProcess() = default;
  // Takes the peer's pid (SO_PEERCRED) and a pidfd for it now; call it
  // straight after the accept.
  static PeerProcess of_socket(int socket_fd);
  PeerProcess(PeerProcess&& other) noexcept;
  PeerProcess& operator=(PeerProcess&& other) noexcept;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess();

  // 0 when unknown.
  pid_t pid() const { return pid_; }
  // The process is not reaped yet (it may have exited): its pid is still its own.
  bool held() const;

 private:
  pid_t pid_ = 0;
  int pidfd_ = -1;
};

// caller_from_proc with the agents of the live sessions, taken at once. A
// peer that was reaped before its line was read, or while it was read, is
// held at the strictest mode: its pid may name another process by then.
asio::awaitable<RequestCaller> prove_caller(const PeerProcess& peer);

// The server's long-lived task: makes the server the reaper of orphans
// below it (a process an agent double-forks or moves to a session of its
// own stays below the server, where the caller proof sees it) and reaps
// each when it ends, leaving the server's own children to their owners.
asio::awaitable<void> adopt_and_reap_orphans();

}  // namespace nolm::orchestration
