#pragma once
// The ports that sessions share, keyed by session and port, in memory only: a
// restart of the program ends every share. Stops are counted per session so
// that a share still being set up sees that it was stopped meanwhile.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/summaries.h"

namespace nolm::relay_bridge {

struct ShareEntry {
  std::string local_address;  // "127.0.0.1:<port>" of the share's proxy
  std::string url;            // the public link
  // The share's proxy: dropping the last reference stops it and every
  // visitor connection of it.
  std::shared_ptr<void> proxy;
  // Withdraws the share's route from its tunnel in the background, then
  // lets the proxy go; none when no route was registered (the proxy then
  // stops at once).
  std::function<void(std::shared_ptr<void> proxy)> close_route;
};

// Puts the entry under (session, port); the entry it replaced, if any.
std::optional<ShareEntry> insert_share(std::string session_id, uint16_t port, ShareEntry entry);

// The same, only while neither stop count has moved from what the caller
// read before; false (nothing inserted) when one has. A replaced entry's
// proxy stops.
bool insert_share_unless_stopped(std::string session_id, uint16_t port, ShareEntry entry,
                                 uint64_t session_stops, uint64_t port_stops);

// The shares of one session, or of all when none is given, sorted by session
// id (bytes), then port.
std::vector<protocol::SharedPort> session_shares(std::optional<std::string_view> session_id);

// How often the session's shares were stopped, all together.
uint64_t session_share_stops(std::string_view session_id);

// Counts a stop of the session and removes all its shares, also when it has
// none.
void stop_session_shares(std::string_view session_id);

// How often this one share was stopped.
uint64_t share_stops(std::string_view session_id, uint16_t port);

// Both counts of (session, port) in one look at the table: the session's
// stops of all its shares, and the stops of that one share.
struct ShareStops {
  uint64_t session = 0;
  uint64_t port = 0;
  friend bool operator==(const ShareStops&, const ShareStops&) = default;
};
ShareStops share_stop_counts(std::string_view session_id, uint16_t port);

// Counts a stop of (session, port) and removes that share, if there is one.
void stop_share(std::string_view session_id, uint16_t port);

}  // namespace nolm::relay_bridge
