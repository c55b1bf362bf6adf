#pragma once
// The ports that sessions share, keyed by session and port, in memory only: a
// restart of the program ends every share. Stops are counted per session so
// that a share still being set up sees that it was stopped meanwhile.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/summaries.h"

namespace nolm::tunnels {

struct ShareEntry {
  std::string local_address;  // "127.0.0.1:<port>" of the share's proxy
  std::string url;            // the public link
};

// Puts the entry under (session, port); the entry it replaced, if any.
std::optional<ShareEntry> insert_share(std::string session_id, uint16_t port, ShareEntry entry);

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

// Counts a stop of (session, port) and removes that share, if there is one.
void stop_share(std::string_view session_id, uint16_t port);

}  // namespace nolm::tunnels
