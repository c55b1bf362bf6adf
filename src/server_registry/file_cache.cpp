/*
 * Parses the two HTTP byte-range headers and keeps fetched bytes in two bounded in-memory caches,
 * each behind its own mutex. store_chunks cuts a fetched range into fixed-size chunks, and
 * cached_range joins them again only when every chunk of the wanted range is present. The chunk
 * deque is itself the recency order: a read moves a chunk to the back and eviction takes from the
 * front. Whole answers stay in insertion order, and a running byte total decides when the oldest
 * go. Chunks and whole answers are handed out as shared pointers, so an evicted one stays valid
 * for whoever still holds it.
 */
#include "server_registry/file_cache.h"

#include <algorithm>
#include <charconv>

#include "base/unicode.h"

namespace nolm::servers {

namespace {

// An unsigned decimal with an optional "+", nothing else.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  // from_chars accepts no leading plus, so one is dropped here; "++5" still fails on the second.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow sets ec, and "12x" stops before the end of the text; both are refused rather than cut
  // short.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ByteSpan> parse_range_header(std::string_view value) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!value.starts_with(kPrefix)) return std::nullopt;
  value.remove_prefix(kPrefix.size());
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // "bytes=0-499" gives {0, 499} and "bytes=500-" gives {500, none}. In "bytes=0-1,5-6" the first
  // dash leaves "1,5-6" as the last part, which is no number, so a list of ranges is refused.
  const std::string_view first_text = trim_white_space(value.substr(0, dash));
  const std::string_view last_text = trim_white_space(value.substr(dash + 1));
  if (first_text.empty()) return std::nullopt;  // suffix ranges are not served from here
  auto first = parse_number(first_text);
  if (!first) return std::nullopt;
  if (last_text.empty()) return ByteSpan{*first, std::nullopt};
  auto last = parse_number(last_text);
  if (!last || *last < *first) return std::nullopt;
  return ByteSpan{*first, *last};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_content_range(std::string_view value) {
  constexpr std::string_view kPrefix = "bytes ";
  if (!value.starts_with(kPrefix)) return std::nullopt;
  value.remove_prefix(kPrefix.size());
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view span = value.substr(0, slash);
  const auto dash = span.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // "bytes 0-99/200" gives (0, 200). A total of "*" is no number and yields none, and the last
  // byte is not looked at.
  auto first = parse_number(span.substr(0, dash));
  auto total = parse_number(value.substr(slash + 1));
  if (!first || !total) return std::nullopt;
  return std::make_pair(*first, *total);
}

std::map<std::uint64_t, std::shared_ptr<const std::string>> ChunkCache::store_chunks(
    const FileKey& key, std::uint64_t first, std::uint64_t total, std::string_view content_type,
    std::string_view data) {
  // Cut before the lock: copying megabytes under it would hold up every reader.
  std::vector<std::string> cut;
  for (std::uint64_t at = 0; at < data.size(); at += kChunkBytes)
    cut.emplace_back(data.substr(at, kChunkBytes));
  return store_chunks(key, first, total, content_type, std::move(cut));
}

std::map<std::uint64_t, std::shared_ptr<const std::string>> ChunkCache::store_chunks(
    const FileKey& key, std::uint64_t first, std::uint64_t total, std::string_view content_type,
    std::vector<std::string> cut) {
  std::map<std::uint64_t, std::shared_ptr<const std::string>> pieces;
  // The division gives the right index only when `first` is a chunk boundary. With first = 2097152
  // and total = 2500000, the piece is chunk 2, and its 402848 bytes are kept because 2097152 +
  // 402848 is the total.
  const std::uint64_t start = first / kChunkBytes;
  for (std::uint64_t n = 0; n < cut.size(); ++n) {
    const std::uint64_t index = start + n;
    // A short piece is the file's end or a cut-off read, and only the end is whole.
    if (cut[n].size() < kChunkBytes && index * kChunkBytes + cut[n].size() != total) break;
    pieces.emplace(index, std::make_shared<const std::string>(std::move(cut[n])));
  }
  std::lock_guard lock(mutex_);
  for (const auto& [index, bytes] : pieces) {
    // Removing the old copy first leaves at most one chunk per file and index, and puts the new
    // one at the newest end.
    std::erase_if(chunks_, [&](const Chunk& c) { return c.index == index && c.key == key; });
    chunks_.push_back(Chunk{key, std::string(content_type), clock_(), index, bytes, total});
  }
  while (chunks_.size() > kMostChunks) chunks_.pop_front();
  // The pieces stay usable even where the limit has already pushed some of them out of the cache.
  return pieces;
}

std::optional<KeptChunk> ChunkCache::chunk(const FileKey& key, std::uint64_t index) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(chunks_.begin(), chunks_.end(),
                         [&](const Chunk& c) { return c.index == index && c.key == key; });
  if (it == chunks_.end()) return std::nullopt;
  // Moved out before the erase, which would destroy it, then put back at the newest end.
  Chunk kept = std::move(*it);
  chunks_.erase(it);
  KeptChunk out{kept.data, kept.total, kept.content_type};
  chunks_.push_back(std::move(kept));
  return out;
}

std::optional<PartialAnswer> ChunkCache::cached_range(const FileKey& key, std::uint64_t first,
                                                      std::uint64_t last) {
  std::lock_guard lock(mutex_);
  auto find = [&](std::uint64_t index) {
    return std::find_if(chunks_.begin(), chunks_.end(),
                        [&](const Chunk& c) { return c.index == index && c.key == key; });
  };
  auto head = find(first / kChunkBytes);
  if (head == chunks_.end()) return std::nullopt;
  // Copied out because the loop below erases and re-adds chunks, which leaves `head` invalid.
  const std::uint64_t total = head->total;
  const std::string content_type = head->content_type;
  if (total == 0) return std::nullopt;
  // A range reaching past the end is cut to the last byte; one that starts past the end gets no
  // answer.
  last = std::min(last, total - 1);
  if (first > last) return std::nullopt;
  PartialAnswer answer;
  answer.content_type = content_type;
  for (std::uint64_t index = first / kChunkBytes; index <= last / kChunkBytes; ++index) {
    auto it = find(index);
    if (it == chunks_.end()) return std::nullopt;
    Chunk chunk = std::move(*it);
    chunks_.erase(it);
    // Bytes 1048570 to 1048580 take 6 bytes from chunk 0 (from 1048570, to 1048576) and 5 from
    // chunk 1 (from 0, to 5).
    const std::uint64_t base = index * kChunkBytes;
    const std::uint64_t from = std::max(first, base) - base;
    const std::uint64_t to = std::min<std::uint64_t>(last - base + 1, chunk.data->size());
    if (from < to) answer.body.append(*chunk.data, from, to - from);
    chunks_.push_back(std::move(chunk));
  }
  answer.content_range = "bytes " + std::to_string(first) + "-" +
                         std::to_string(first + answer.body.size() - 1) + "/" +
                         std::to_string(total);
  return answer;
}

std::size_t ChunkCache::size() const {
  std::lock_guard lock(mutex_);
  return chunks_.size();
}

bool ChunkCache::holds(const FileKey& key, std::uint64_t index) const {
  std::lock_guard lock(mutex_);
  return std::any_of(chunks_.begin(), chunks_.end(),
                     [&](const Chunk& c) { return c.index == index && c.key == key; });
}

void ChunkCache::clear() {
  std::lock_guard lock(mutex_);
  chunks_.clear();
}

void ResponseCache::cache_response(const FileKey& key, std::string_view content_type,
                                   std::string body) {
  if (body.size() > kLargestKeptAnswer) return;
  std::lock_guard lock(mutex_);
  // The first answer kept for a file wins; a later one is dropped and does not renew its place.
  if (std::any_of(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.key == key; })) return;
  total_ += body.size();
  kept_.push_back(
      Kept{key, std::string(content_type), std::make_shared<const std::string>(std::move(body))});
  // No single body exceeds a quarter of the budget, so the answer just added survives this loop.
  // total_ must follow every push and pop, or the budget drifts.
  while (total_ > kKeptAnswersBudget && !kept_.empty()) {
    total_ -= kept_.front().body->size();
    kept_.pop_front();
  }
}

std::optional<std::pair<std::string, std::shared_ptr<const std::string>>> ResponseCache::find(
    const FileKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.key == key; });
  if (it == kept_.end()) return std::nullopt;
  return std::make_pair(it->content_type, it->body);
}

std::size_t ResponseCache::total_bytes() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::size_t ResponseCache::size() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

void ResponseCache::clear() {
  std::lock_guard lock(mutex_);
  kept_.clear();
  total_ = 0;
}

ChunkCache& remote_chunk_cache() {
  // Created on first use and never deleted, so no destructor runs at exit while another thread may
  // still be reading it.
  static ChunkCache* cache = new ChunkCache();
  return *cache;
}

ResponseCache& remote_response_cache() {
  static ResponseCache* cache = new ResponseCache();
  return *cache;
}

}  // namespace nolm::servers
