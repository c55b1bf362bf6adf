#pragma once
// The embedded web interface: a read-only table from a path ("/index.html",
// "/assets/…") to the file's Brotli-compressed bytes, with the SHA-256 of every
// script as a content security policy lists them.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nolm::web_assets {

struct AssetEntry {
  std::string_view path;
  std::string_view compressed;
};

// A script written inline in one page.
struct PageHash {
  std::string_view page;
  std::string_view hash;
};

// Entries sorted by path, byte for byte; hashes as "'sha256-{base64}'".
struct AssetTable {
  std::span<const AssetEntry> entries;
  std::span<const std::string_view> script_hashes;
  std::span<const PageHash> page_hashes;
};

// The entry of exactly this path, or none.
const AssetEntry* find_asset(const AssetTable& table, std::string_view path);

// The decompressed bytes of exactly this path; none when the path is not in
// the table or its bytes do not decompress. Decompressed anew on every call.
std::optional<std::string> get_asset(const AssetTable& table, std::string_view path);

// The table-wide script hashes and those of the page's own inline scripts.
std::vector<std::string_view> script_hashes(const AssetTable& table, std::string_view page);

// The table built into this program (the generated source); only the two
// program files link it.
const AssetTable& embedded_asset_table();

// The table the headless server answers from: set once by the program's entry
// before the server starts; none (every path unknown) when never set.
void install_asset_table(const AssetTable* table);
const AssetTable* installed_asset_table();

}  // namespace nolm::web_assets
