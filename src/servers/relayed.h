#pragma once
// Servers that another server relays ("via" entries), and the follow-ups
// of calls that start work on another server.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace nolm::servers {

// The relayed entries of `via_id` in line with its "machines" list: unlisted
// ones go (with their cache files), listed ones take the listed name, new
// ones are added switched off.
void sync_relayed_machines(const std::string& via_id, const nlohmann::json& payload);

// Asks a directly reached server for the machines it shares (within 120 s)
// and syncs them.
boost::asio::awaitable<void> ask_shared_machines(std::string id);

// After "send_msg" or "start_bot" to another server answered: nothing yet
// (usage records of remote work come with their own change).
void follow_remote_start(bool failed, const nlohmann::json& value, const std::string& id,
                         const std::string& command, const std::optional<std::string>& cwd,
                         const std::optional<std::string>& new_session);

}  // namespace nolm::servers
