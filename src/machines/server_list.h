#pragma once
// "servers.json" as this server changes it: finding a machine by name or
// id, adding one reached at its address or over SSH (its token kept only in
// the credential store), renaming, switching and removing, and the server
// cache the desktop interface keeps per machine.

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "machines/machine_link.h"
#include "machines/machines.h"
#include "runtime/async_mutex.h"
#include "store/json_file.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::machines {

// Held from the read of "servers.json" to the end of its write by a change:
// this process's lock, then "servers.json.lock", which the headless server
// and the desktop app both take, so neither writes over a change of the
// other that it has not read. A lock file that cannot be taken fails the
// change ("could not lock …") rather than letting it run unguarded.
class ServersFileLock {
 public:
  ServersFileLock(runtime::AsyncMutex::Guard guard, store::StoreLock file)
      : guard_(std::move(guard)), file_(std::move(file)) {}

 private:
  runtime::AsyncMutex::Guard guard_;  // declared first: released last
  store::StoreLock file_;
};
asio::awaitable<Result<ServersFileLock>> servers_file_lock();

// The list, or the failure to read it: a change never rewrites a file it
// could not read.
asio::awaitable<Result<std::vector<ServerConfig>>> read_servers();

// Writes the list (pretty, synced), asks a connected desktop app to
// "reload_servers", emits "servers_written", then starts the announcement
// of the share state (announce_share_state on the process-wide sink)
// without waiting for it.
asio::awaitable<Result<>> save_servers(const std::vector<ServerConfig>& machines,
                                       events::EventSink& sink);

// By id first, then by exact name: "no machine named {} — `nolm machine ls`
// lists them" or "{} machines are named {} — name one by id: {}".
std::expected<ServerConfig, std::string> find_machine_by_name(
    const std::vector<ServerConfig>& machines, std::string_view reference);

// find_machine_by_name over "servers.json", refused when switched off: "{} is
// turned off — `nolm machine connect {}` turns it on".
asio::awaitable<std::expected<ServerConfig, std::string>> require_machine_on(std::string reference);

// "another machine is already named {} — pick another name" when an entry
// with another id has the name.
std::optional<std::string> machine_name_taken(const std::vector<ServerConfig>& machines,
                                              std::string_view name, std::string_view id);

// The server's WebSocket address for what a user typed, trimmed and
// without trailing "/": a "ws://" or "wss://" address as it is,
// "http(s)://" made "ws(s)://", anything else given "ws://" (a bare host,
// with or without a port); "not an address: {}" when that is no URL with a
// host ("not an address: no host").
std::expected<std::string, std::string> server_ws_url(std::string_view address);

// The host of `address` read as a URL ("ws://box:7317" gives "box"); the
// text unchanged when it is no URL with a host ("box:7317", "box").
std::string address_host(std::string_view address);

// A server's name until the user gives one: an SSH destination's text after
// its last "@" (all of it without one), else the host of its address.
std::string server_default_name(const std::optional<std::string>& ssh_destination,
                                std::string_view url);

// A new server's id: the first group (8 hexadecimal digits) of a random
// version 4 UUID. Not checked against the table.
std::string new_server_id();

// A machine the discovery found under a name and an address.
struct DiscoveredServer {
  std::string name;
  std::string address;
};
struct AdoptedServer {
  DiscoveredServer found;
  std::string url;  // its WebSocket address
  std::string id;   // the one known for its name, else a new one
};
// None when the address is no server address.
std::optional<AdoptedServer> adopt_discovered_server(
    DiscoveredServer found, const std::map<std::string, std::string>& known_ids);

// "via-" and the first 8 bytes, in hex, of SHA-256 over "nolm-relayed",
// NUL, the via id, NUL, the machine id: the id of a server another server
// relays, the same for the same pair in every run.
std::string relayed_server_id(std::string_view via_id, std::string_view machine_id);

// "Only reachable over Tailscale. Turn Tailscale on here and it connects."
// in place of `message` when the address's host ends with the tailnet
// suffix ".ts.net" (exactly, case-sensitive); else `message` unchanged.
std::string tailscale_reach_note(std::string_view address, std::string message);

// An error line of the command-line client on another machine ("nolm: …")
// as a sentence: the rest trimmed, its first character upper-cased; none
// without the prefix or with nothing after it.
std::optional<std::string> strip_cli_prefix(std::string_view text);

// Adds the machine, or connects a listed one again, once it answered a
// hello: with a token, at its server address; without one, over SSH at the
// destination typed, through a new tunnel (the far server started when
// needed, its token learnt there), which then replaces the machine's old
// one. An entry of the same address or destination keeps its id; a new one
// gets new_server_id. The token goes to the credential store under
// server_key, never into "servers.json". Nothing is stored on failure.
// Answers the stored record as "connected": it has just answered the hello.
asio::awaitable<Result<MachineState>> connect_machine(std::string name, std::string address,
                                                      std::optional<std::string> token,
                                                      events::EventSink& sink);

// For the start: the token of each machine that "servers.json" does not
// name goes from the credential store. An add cuts short after storing a new
// machine's token, a removal before dropping it. Nothing goes while the list
// or the credentials cannot be read ("[servers sweep err] …").
asio::awaitable<void> drop_unlisted_tokens();

// The titles of the unfinished sessions in "server-cache/{id}.json", in file
// order; empty for a missing or unreadable file or an id that is not a
// plain name ("local" is one: it is read although it is never saved).
asio::awaitable<std::vector<std::string>> read_server_cache(std::string id);
// Deletes "server-cache/{id}.json"; failures are ignored.
asio::awaitable<void> remove_server_cache(std::string id);
// Replaces "server-cache/{id}.json" with the value's compact text, through a
// temporary of this write's own, so that two saves at once never rename each
// other's half-written file. "no cache for that server" for "local" or an id
// that is not a plain name.
asio::awaitable<Result<>> save_server_cache_file(std::string id, nlohmann::json cache);
// Every cache file's value by its server id. When "servers.json" can be
// read, the files of servers it does not list are deleted; a file that
// cannot be read or parsed is left out and left in place. Never fails.
asio::awaitable<nlohmann::json> server_caches();

}  // namespace nolm::machines
