#pragma once
// Pairing codes of remote assistants: eight characters of an alphabet
// without look-alikes, kept in memory for ten minutes and redeemed once on
// the sign-in page. Making one switches remote access on and answers the
// public address of the MCP endpoint.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "mcp/auth/auth.h"
#include "protocol/response.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::mcp::auth {

inline constexpr std::string_view kPairingAlphabet = "ABCDEFGHJKMNPQRSTVWXYZ23456789";

// One character per byte: the alphabet's character at byte mod 30.
std::string make_pairing_code(std::span<const std::uint8_t> bytes, std::size_t count);

// ASCII letters and digits only, letters upper-cased.
std::string normalize_pairing_code(std::string_view typed);

// Removes the expired codes; the caller holds the tables' lock.
void purge_expired_pairings(AuthTables& tables, Monotonic now, std::chrono::seconds life);

inline constexpr std::string_view kNoRelay =
    "this build has no relay address: set NOLM_RELAY or relay-url, or turn on remote access "
    "over Tailscale";

// A new code after remote access serves: the address ends in "/mcp".
// Fails with remote access's own text, "Remote access was turned off." or,
// at the deadline, the state's error or "Remote access is still starting.
// Try again in a minute."
asio::awaitable<Result<protocol::response::AssistantPairing>> pair_assistant(
    Auth& auth, bool read_only, std::optional<std::string> replaces, events::EventSink& sink);


// The code's read-only flag, consuming it; none when it is unknown, used or
// expired (a failure counted against the client: after its tenth, none of
// its attempts is looked at, while other clients' codes stay pending).
std::optional<bool> redeem_pairing_code(Auth& auth, std::string_view typed,
                                        const std::string& client_id);

}  // namespace nolm::mcp::auth
