/*
 * Writes the server's "mcp.json" directly, so a test can begin with a working refresh token and
 * skip the browser sign-in. The caller keeps the plain token and the file gets its SHA-256 digest.
 */
#pragma once
// A grant written into "mcp.json" as a sign-in leaves it, whose refresh
// token the test holds (only its digest is stored).

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "mcp/auth/assistant_store.h"
#include "mcp/auth/tokens.h"

namespace nolm::server::testing {

struct Grant {
  std::string id;
  std::string refresh;
  std::string access = "full";  // or "read"
};

// Replaces the whole file, so grants that must exist together go in one call. The folder has to
// exist already, since ofstream creates no directories.
inline void write_grants(const std::filesystem::path& home, const std::vector<Grant>& wanted) {
  using Json = nlohmann::json;
  auto now = std::chrono::system_clock::now();
  Json grants = Json::array();
  for (const auto& grant : wanted)
    grants.push_back({{"id", grant.id},
                      {"clientId", "nolm-client-test"},
                      {"name", "Test"},
                      {"access", grant.access},
                      {"created", mcp::auth::store_time(now)},
                      {"lastUsed", mcp::auth::store_time(now)},
                      {"refresh", mcp::auth::sha256_hex(grant.refresh)},
                      {"expires", mcp::auth::store_time(now + std::chrono::hours(24))}});
  Json book{{"clients",
             {{{"id", "nolm-client-test"},
               {"name", "Test"},
               {"redirectUris", {"http://127.0.0.1:4000/cb"}},
               {"created", mcp::auth::store_time(now)}}}},
            {"grants", std::move(grants)}};
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // server is started on it.
  std::ofstream(home / "mcp.json") << book.dump(2);
}

// Leaves access at its default of "full"; tests revoke the grant by this fixed id.
inline void write_grant(const std::filesystem::path& home, const std::string& refresh) {
  write_grants(home, {{"0123abcd-ef0", refresh}});
}

}  // namespace nolm::server::testing
