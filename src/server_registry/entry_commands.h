#pragma once
// What the window changes on one server of the table (its name, its switch,
// its removal, its update choices) and the page's cache of each server.
// Each changes the table under its lock, then writes "servers.json" and
// tells the page without it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace nolm::servers {

// Spaces only: the default name. "no such server"; "another server is
// already named {} — pick another name".
boost::asio::awaitable<Result<>> rename_server_entry(std::string id, std::string name);
// A stored server only (not "local", not relayed): "no such server".
boost::asio::awaitable<Result<>> set_server_entry_on(std::string id, bool on);
// Out of the table with the servers relayed through it, its stored token
// and their cache files; an unknown id succeeds and changes nothing.
boost::asio::awaitable<Result<>> remove_server_entry(std::string id);

boost::asio::awaitable<Result<>> set_server_beta(std::string id, bool beta);
boost::asio::awaitable<Result<>> ignore_server_update(std::string id, std::string version);
// Clears the ignored version, reads the releases now and answers the
// server's update, if any.
boost::asio::awaitable<Result<std::optional<std::string>>> check_server_update(std::string id);
// Connected stored servers with an update (with `beta`, only those on the
// beta channel), in table order; the desktop app itself is left out.
boost::asio::awaitable<std::vector<std::string>> servers_behind(bool beta);

// "no server named {}" when the table has no such entry, then the file's
// own failures ("no cache for that server" for "local").
boost::asio::awaitable<Result<>> save_server_cache(std::string id, nlohmann::json cache);

}  // namespace nolm::servers
