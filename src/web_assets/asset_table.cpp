/*
 * Finds embedded files by path, unpacks them on request and gathers the script hashes that apply
 * to a page. Lookup is a binary search, so it works only on entries sorted by path. The installed
 * table is a single atomic pointer; the lookups do not read it but take their table as an
 * argument.
 */
#include "web_assets/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <atomic>

namespace nolm::web_assets {
namespace {

std::atomic<const AssetTable*> g_installed{nullptr};

}  // namespace

const AssetEntry* find_asset(const AssetTable& table, std::string_view path) {
  auto it = std::lower_bound(table.entries.begin(), table.entries.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  // The search yields the first entry not below the path, which may be another one: "/b" when "/a"
  // is missing.
  if (it == table.entries.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> get_asset(const AssetTable& table, std::string_view path) {
  const AssetEntry* entry = find_asset(table, path);
  if (!entry) return std::nullopt;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(entry->compressed.size());
  // Fed through 4 KiB work buffers on both sides.
  constexpr std::size_t kChunk = 4096;
  std::array<uint8_t, kChunk> output;
  std::size_t offset = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  while (true) {
    std::size_t in_len = std::min(kChunk, entry->compressed.size() - offset);
    const uint8_t* in = reinterpret_cast<const uint8_t*>(entry->compressed.data()) + offset;
    std::size_t available_in = in_len;
    // Empties the decoder's pending output before more input is fed; the call itself advances in
    // and lowers available_in.
    do {
      std::size_t available_out = output.size();
      uint8_t* next_out = output.data();
      result = BrotliDecoderDecompressStream(state, &available_in, &in, &available_out, &next_out,
                                             nullptr);
      out.append(reinterpret_cast<const char*>(output.data()), output.size() - available_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    offset += in_len - available_in;
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) break;
    // The result still asks for input here, so the partial output is dropped below. An empty entry
    // ends this way too.
    if (offset >= entry->compressed.size()) break;  // truncated stream
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::vector<std::string_view> script_hashes(const AssetTable& table, std::string_view page) {
  // The views point at the table's own text and must not outlive it.
  std::vector<std::string_view> hashes(table.script_hashes.begin(), table.script_hashes.end());
  for (const PageHash& own : table.page_hashes) {
    if (own.page == page) hashes.push_back(own.hash);
  }
  return hashes;
}

// Only the pointer is kept, so the table must live as long as anyone may read it.
void install_asset_table(const AssetTable* table) { g_installed.store(table); }

const AssetTable* installed_asset_table() { return g_installed.load(); }

}  // namespace nolm::web_assets
