// The asset table built into the programs, against the built files it came
// from.
#include "web_assets/asset_table.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace nolm::web_assets {
namespace {

namespace fs = std::filesystem;
const fs::path kDist = fs::path(NOLM_BINARY_DIR) / "web" / "dist";

// Builds a hash source as a Content-Security-Policy spells it: the base64 of the SHA-256 digest
// after "sha256-", with the single quotes as part of the text.
std::string policy_hash(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // The 32-byte digest encodes to 44 characters plus the NUL that EVP_EncodeBlock adds, so 45 of
  // the 64 bytes are used; n leaves the NUL out.
  unsigned char text[64];
  int n = EVP_EncodeBlock(text, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(text), n) + "'";
}

TEST(EmbeddedAssets, HoldEveryBuiltFileByItsExactPath) {
  const AssetTable& table = embedded_asset_table();
  std::set<std::string> built;
  for (const auto& entry : fs::recursive_directory_iterator(kDist)) {
    if (!entry.is_regular_file()) continue;
    // generic_string keeps forward slashes on every platform, so dist/index.html becomes the key
    // "/index.html".
    std::string path = "/" + fs::relative(entry.path(), kDist).generic_string();
    built.insert(path);
    auto bytes = get_asset(table, path);
    // Must be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(bytes) << path;
    EXPECT_EQ(*bytes, nolm::testing::read_file(entry.path())) << path;
  }
  // The loop shows that each built file is in the table; equal counts then rule out stale or extra
  // entries.
  EXPECT_EQ(built.size(), table.entries.size());
  EXPECT_TRUE(built.contains("/index.html"));
  // Lookup does no prefix matching, slash repair, directory index or case folding.
  for (std::string_view missing : {"/index.htm", "index.html", "/", "", "/INDEX.HTML"})
    EXPECT_FALSE(get_asset(table, missing)) << missing;
}

// The chunks load as 'self'; only the page's inline boot script is hashed.
TEST(EmbeddedAssets, HashOnlyThePagesInlineBootScript) {
  const AssetTable& table = embedded_asset_table();
  EXPECT_TRUE(table.script_hashes.empty());

  std::string html = *get_asset(table, "/index.html");
  auto open = html.find("<script>");
  ASSERT_NE(open, std::string::npos);
  auto close = html.find("</script>", open);
  // Both 8s are the length of "<script>": with open at 100 and close at 150, this hashes the 42
  // bytes from 108, whitespace included.
  std::string boot = policy_hash(html.substr(open + 8, close - open - 8));
  auto page = script_hashes(table, "/index.html");
  EXPECT_NE(std::find(page.begin(), page.end(), boot), page.end());
  auto other = script_hashes(table, "/other.html");
  EXPECT_EQ(std::find(other.begin(), other.end(), boot), other.end());
  // Comparing sizes allows for hashes that both paths share, while the page may add just one of
  // its own.
  EXPECT_EQ(page.size(), other.size() + 1);
}

TEST(AssetTable, AnswersNothingForBytesThatDoNotDecompress) {
  const AssetEntry entries[] = {{"/a", "garbage"}, {"/b", ""}};
  AssetTable table{entries, {}, {}};
  EXPECT_FALSE(get_asset(table, "/a"));
  EXPECT_FALSE(get_asset(table, "/b"));
  // The entry exists, so the empty answer above comes from its bytes and not from an unknown path.
  EXPECT_TRUE(find_asset(table, "/b"));
}

}  // namespace
}  // namespace nolm::web_assets
