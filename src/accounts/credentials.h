#pragma once
// The agents' own credential files that Nolm reads directly: pi's
// ~/.pi/agent/auth.json (listed, and rewritten whole when a key is set or a
// provider removed, every other entry kept) and Codex's ~/.codex/auth.json
// (only its "auth_mode" is read). Synchronous.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nolm::harness {

// The object in pi's file; a missing or blank file is the empty object.
Result<nlohmann::json> read_pi_credentials();

// Sets the provider's entry to {"key", "type": "api_key"} and replaces the
// file atomically (mode 0600); then empties pi's models cache. Changes made
// by this process are serialised.
Result<> write_pi_key(std::string_view provider, std::string_view key);
// Removes the provider's entry: "pi holds no credential for {}." when absent.
Result<> remove_pi_key(std::string_view provider);

// The providers in pi's file in byte order; empty on any failure.
std::vector<std::string> pi_credential_providers();

// How Codex's file says it is signed in, in words; none on any failure.
std::optional<std::string> codex_auth_mode();

}  // namespace nolm::harness
