#pragma once
// The forms in which the MCP authorisation makes and keeps its secrets:
// codes and tokens are random texts handed out once and kept only as their
// SHA-256 digests.

#include <string>
#include <string_view>

namespace nolm::mcp::auth {

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);

// Base64url without padding of the SHA-256 of the verifier (PKCE S256).
std::string pkce_s256(std::string_view verifier);

// `prefix` followed by two fresh random version 4 UUIDs, hyphenated lower
// case, nothing between them.
std::string random_token_text(std::string_view prefix);

// Equal length and bytes, compared over the whole length whatever differs.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace nolm::mcp::auth
