#pragma once
// The one road from the nudges, merge cards and settling to other
// machines: a serve command asked of one machine of "servers.json", the
// task this machine started on another one, and the session another
// machine holds.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "machines/machine_link.h"
#include "machines/machines.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "records/session_index_item.h"
#include "stalls/held_flags.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::orchestration {

namespace asio = boost::asio;

// The machine's answer to `command` with `args`, or its failure; "{name}
// did not answer in time" once `limit` passes.
asio::awaitable<Result<nlohmann::json>> ask_other_machine(machines::ServerConfig machine,
                                                          std::string command, nlohmann::json args,
                                                          std::chrono::milliseconds limit);

// "{name}: {error}" for a log line, the name once: the link's own
// failures begin with it already.
std::string machine_failure(const std::string& name, const machines::LinkError& error);

// The first machine of "servers.json" with that id.
asio::awaitable<std::optional<machines::ServerConfig>> machine_by_id(std::string id);

// The first switched-on machine (in list order) whose server holds the
// session, with its record as that machine keeps it; none when no machine
// answers with one within the machines' limit (failures count as not
// holding it).
struct RemoteSession {
  machines::ServerConfig machine;
  records::SessionIndexItem item;
};
asio::awaitable<std::optional<RemoteSession>> find_remote_session(std::string session_id);

}  // namespace nolm::orchestration
