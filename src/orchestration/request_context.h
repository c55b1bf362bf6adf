#pragma once
// What a request's handler knows besides the request: where to emit events
// and who sent it. The caller is proven from the connection (the peer's
// process and its ancestors), never taken from the payload.

#include <sys/types.h>

#include <optional>
#include <string>

namespace nolm::events {
class EventSink;
}

namespace nolm::orchestration {

struct RequestCaller {
  // The peer's pid from SO_PEERCRED; 0 when unknown (an in-process caller).
  pid_t pid = 0;
  // The live session whose agent process is `pid` or one of its ancestors.
  std::optional<std::string> session_id;
  // Served at the strictest mode only, speaking for no session: below the
  // server's process tree but below no live session's agent (an escaped
  // agent child, a cheap-model run), or a peer that could not be proven
  // (gone before its ancestors were read, or a line of them broken off).
  bool strictest = false;
};

struct RequestContext {
  events::EventSink& sink;
  RequestCaller caller;
};

// The session a message is sent as: the proven caller when the connection
// has one, so that an agent cannot speak for another session; nobody for a
// caller held at the strictest mode; what the payload names only for a
// client outside every session (the user at a terminal).
inline std::optional<std::string> sending_session(const RequestContext& ctx,
                                                  const std::optional<std::string>& named) {
  if (ctx.caller.session_id) return ctx.caller.session_id;
  if (ctx.caller.strictest) return std::nullopt;
  return named;
}

}  // namespace nolm::orchestration
