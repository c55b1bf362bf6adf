#include "mcp/auth/access_tokens.h"

#include "mcp/auth/tokens.h"

namespace nolm::mcp::auth {

TokenPair issue_tokens(Auth& auth, Grant& grant) {
  TokenPair pair{random_token_text("nolm_at_"), random_token_text("nolm_rt_")};
  Utc now = auth.utc_now();
  grant.refresh = sha256_hex(pair.refresh);
  grant.last_used = store_time(now);
  grant.expires = store_time(now + auth.limits().refresh_life);
  AccessEntry entry{grant.id, grant.access == Access::Read, auth.mono_now()};
  auth.with_tables([&](AuthTables& tables) {
    tables.access.insert_or_assign(sha256_hex(pair.access), std::move(entry));
  });
  return pair;
}

std::optional<bool> check_access_token(Auth& auth, std::string_view token) {
  // Looked up by its digest: how long a lookup takes says nothing of the token.
  std::string key = sha256_hex(token);
  Monotonic now = auth.mono_now();
  auto life = auth.limits().access_life;
  return auth.with_tables([&](AuthTables& tables) -> std::optional<bool> {
    std::erase_if(tables.access,
                  [&](const auto& entry) { return now - entry.second.issued >= life; });
    auto found = tables.access.find(key);
    if (found == tables.access.end()) return std::nullopt;
    return found->second.read_only;
  });
}

}  // namespace nolm::mcp::auth
