#pragma once
// What the window's file handler fetched from other servers, kept so that
// seeking in a recording or opening an image again costs nothing: byte
// ranges in 1 MiB chunks (64 at most, least recently used first out) and
// whole answers (none over 16 MiB, 64 MiB in all, the oldest kept first
// out). Each cache has its own lock, held only for one step.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nolm::servers {

inline constexpr std::uint64_t kChunkBytes = 1048576;
inline constexpr std::size_t kMostChunks = 64;
inline constexpr std::size_t kLargestKeptAnswer = 16777216;
inline constexpr std::size_t kKeptAnswersBudget = 67108864;

// A remote file: the server and the file's path on it, compared byte for byte.
struct FileKey {
  std::string server;
  std::string path;
  friend bool operator==(const FileKey&, const FileKey&) = default;
};

struct ByteSpan {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;  // none: to the end of the file
  friend bool operator==(const ByteSpan&, const ByteSpan&) = default;
};

// "bytes=first-last" with one range; none for a suffix range, several
// ranges, another prefix or a last byte before the first.
std::optional<ByteSpan> parse_range_header(std::string_view value);
// (first byte, total) of a server's "bytes first-last/total".
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_content_range(std::string_view value);

// One kept chunk: its bytes and what the fetch said of the whole file.
struct KeptChunk {
  std::shared_ptr<const std::string> data;
  std::uint64_t total = 0;
  std::string content_type;
};

struct PartialAnswer {
  std::string content_type;
  std::string body;
  std::string content_range;  // "bytes {first}-{last}/{total}"
  int status = 206;
};

class ChunkCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ChunkCache(Clock clock = std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

  // Bytes fetched from `first` (a chunk boundary) on; a short piece is kept
  // only when it ends the file. The pieces kept, by chunk index, so that
  // the caller holds them without a second copy.
  std::map<std::uint64_t, std::shared_ptr<const std::string>> store_chunks(
      const FileKey& key, std::uint64_t first, std::uint64_t total, std::string_view content_type,
      std::string_view data);
  // The same for bytes already cut into chunks (each kChunkBytes but the
  // last), which are kept as they are.
  std::map<std::uint64_t, std::shared_ptr<const std::string>> store_chunks(
      const FileKey& key, std::uint64_t first, std::uint64_t total, std::string_view content_type,
      std::vector<std::string> pieces);
  // The answer when every chunk of [first, last] is here; the chunks read
  // become the newest.
  std::optional<PartialAnswer> cached_range(const FileKey& key, std::uint64_t first,
                                            std::uint64_t last);
  // Chunk `index`, which becomes the newest; none when it is not kept.
  std::optional<KeptChunk> chunk(const FileKey& key, std::uint64_t index);
  std::size_t size() const;
  // Whether chunk `index` of the file is kept (the order is left alone).
  bool holds(const FileKey& key, std::uint64_t index) const;
  void clear();

 private:
  struct Chunk {
    FileKey key;
    std::string content_type;
    std::chrono::steady_clock::time_point stored_at;
    std::uint64_t index = 0;
    std::shared_ptr<const std::string> data;
    std::uint64_t total = 0;
  };
  Clock clock_;
  mutable std::mutex mutex_;
  std::deque<Chunk> chunks_;  // guarded by mutex_, least recently used first
};

class ResponseCache {
 public:
  // Kept unless it is too large or the file is already kept.
  void cache_response(const FileKey& key, std::string_view content_type, std::string body);
  // The kept answer: (content type, body); reading it leaves its place.
  std::optional<std::pair<std::string, std::shared_ptr<const std::string>>> find(
      const FileKey& key) const;
  std::size_t total_bytes() const;
  std::size_t size() const;
  void clear();

 private:
  struct Kept {
    FileKey key;
    std::string content_type;
    std::shared_ptr<const std::string> body;
  };
  mutable std::mutex mutex_;
  std::deque<Kept> kept_;  // guarded by mutex_, oldest first
  std::size_t total_ = 0;  // guarded by mutex_
};

// The process-wide caches of the file handler.
ChunkCache& remote_chunk_cache();
ResponseCache& remote_response_cache();

}  // namespace nolm::servers
