#pragma once
// The desktop apps connected to the headless server as hosts, newest last:
// the WebSocket link registers them, forward_to_app (app_link.h) sends its
// calls to the newest and waits for its reply.

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace nolm::app_link {

// Numbers both the link's connections and the calls sent to hosts.
std::uint64_t next_link_number();

// Puts one frame text on the host's connection; false once it has gone.
using HostSend = std::function<bool(std::string frame)>;

// `offer` is the "host" value of the connection's first frame.
void add_app_host(std::uint64_t connection, nlohmann::json offer, HostSend send);

struct HostRemoval {
  bool was_current = false;  // the removed entry was the newest
  bool none_left = false;
};
// Removes the connection's entry; its waiting callers are answered "The
// Nolm app closed before it answered.".
HostRemoval remove_host(std::uint64_t connection);

// A host's {"reply": call, "ok"|"err": …}: completes that call's waiting
// caller. Replies of other connections or unknown calls are dropped.
void handle_reply(std::uint64_t connection, const nlohmann::json& reply);

// The current host's offer, or false without a host.
nlohmann::json current_host_flag();

}  // namespace nolm::app_link
