#pragma once
// Access and refresh tokens: handed out in pairs by the token endpoint,
// access tokens held only in memory for their hour, refresh tokens only as
// the grant's digest.

#include <optional>
#include <string>
#include <string_view>

#include "mcp/auth/assistant_store.h"
#include "mcp/auth/auth.h"

namespace nolm::mcp::auth {

struct TokenPair {
  std::string access;   // "nolm_at_…"
  std::string refresh;  // "nolm_rt_…"
};

// New tokens for the grant: its refresh digest, lastUsed and expires are
// set in place and the access token is registered.
TokenPair issue_tokens(Auth& auth, Grant& grant);

// The token's read-only flag while it lives; none when it is unknown, its
// grant was revoked, or it is as old as the access lifetime. Drops the
// entries that old first.
std::optional<bool> check_access_token(Auth& auth, std::string_view token);

}  // namespace nolm::mcp::auth
