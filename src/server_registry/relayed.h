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
void apply_shared_machines(const std::string& via_id, const nlohmann::json& payload);

// Whether `identity` (a server's Welcome "identity") is that of a server
// the table reaches directly or of this machine's own server: by the facts
// it reported, the token of its link, or its stored token.
boost::asio::awaitable<bool> relayed_target_known(std::string identity);

// Asks a directly reached server for the machines it shares and syncs them.
boost::asio::awaitable<void> ask_shared_machines(std::string id);

// After "send_msg" or "start_bot" to another server ended, answered or
// failed: record_remote_start as work of its own.
void follow_remote_start(bool failed, const nlohmann::json& value, const std::string& id,
                         const std::string& command, const std::optional<std::string>& cwd,
                         const std::optional<std::string>& new_session);

// The usage records of what the request started there: "bot_created" and
// "session_started" (remote, with the server's system) for a bot;
// "bot_message" for a message into a bot's folder, and "session_started"
// for a new session, looked up there when the request itself failed. At
// most two further calls, each within 120 s; failures record nothing.
boost::asio::awaitable<void> record_remote_start(bool failed, nlohmann::json value, std::string id,
                                                 std::string command,
                                                 std::optional<std::string> cwd,
                                                 std::optional<std::string> new_session);

}  // namespace nolm::servers
