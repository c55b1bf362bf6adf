#pragma once
// Who is on the other end of a connection, proven from the peer's process
// rather than taken from the payload: the live session whose agent process
// is the peer or one of its ancestors, or an orphan (below the server, but
// below no live agent and not started by the server itself).

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "orchestration/request_context.h"

namespace nolm::orchestration {

namespace asio = boost::asio;

struct CallerTree {
  // Parent pid by pid, as a process snapshot links them.
  std::unordered_map<std::uint32_t, std::uint32_t> parents;
  // Session id by the pid of its agent's process.
  std::unordered_map<std::uint32_t, std::string> agents;
  std::uint32_t server_pid = 0;
  // Whether the server started this child of its own itself (an orphan
  // handed to it as subreaper was not).
  std::function<bool(std::uint32_t)> started_by_server;
};

// Walks the peer's ancestors: the first agent met names the session; the
// server reached through a child it did not start makes an orphan; a peer
// outside the server's tree, or the server itself, is neither.
RequestCaller caller_in_tree(pid_t peer, const CallerTree& tree);

// caller_in_tree over the peer's ancestors as /proc gives them now, the
// given agents (session id by pid), and the children this process noted as
// its own.
RequestCaller caller_from_proc(pid_t peer, std::unordered_map<std::uint32_t, std::string> agents);

// caller_from_proc with the agents of the live sessions.
asio::awaitable<RequestCaller> prove_caller(pid_t peer);

// The server's long-lived task: makes the server the reaper of orphans
// below it (a process an agent double-forks or moves to a session of its
// own stays below the server, where the caller proof sees it) and reaps
// each when it ends, leaving the server's own children to their owners.
asio::awaitable<void> adopt_and_reap_orphans();

// The peer's pid of a connected Unix socket (SO_PEERCRED); 0 when unknown.
pid_t peer_pid(int socket_fd);

}  // namespace nolm::orchestration
