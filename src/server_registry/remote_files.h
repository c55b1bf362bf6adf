#pragma once
// Files of other servers as the window's "nolmserver" handler reads them,
// without Qt: the request's query, whole files through the whole-answer
// cache (attachments only), and byte ranges through the chunk cache, whose
// missing chunks are fetched by one walk: from the first missing chunk to
// the part's end, or four chunks on when the chunk before it is kept, so
// that a player reading on fetches 4 MiB a round trip while a seek fetches
// only what it needs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "server_registry/file_cache.h"
#include "server_registry/transfer.h"

namespace nolm::servers {

// The most of a file one part covers: a player's open range gets this much
// and asks again; the device reads no further ahead of its reader.
inline constexpr std::uint64_t kPartLargest = 4194304;
// How long one fetch from the other machine may take before it fails.
inline constexpr std::chrono::seconds kFetchLimit{30};

// "server" and "path" of the form-encoded query (the last of a key given
// twice); empty when absent.
struct RemoteQuery {
  std::string server;
  std::string path;
};
RemoteQuery parse_remote_query(std::string_view query);

// A "Range" value as the handler takes it: only visible ASCII and tabs.
std::optional<std::string> usable_range_value(std::string_view value);

// N of a suffix range "bytes=-N" (the last N bytes); none for any other.
std::optional<std::uint64_t> parse_suffix_range(std::string_view value);

// A file stored once under a fresh UUID and never rewritten:
// ".../attachments/{folder}/{uuid}.{ext}", the UUID in any standard form.
bool is_cacheable_attachment(std::string_view path);

// The fetch from the other machine ("/file" of its server), supplied by
// tests; the range is sent as the "Range" header when given.
using FileFetch = std::function<boost::asio::awaitable<Result<ServerFile>>(
    std::optional<std::string> range, std::string server, std::string path,
    std::chrono::milliseconds limit)>;
FileFetch server_file_fetch();

// The read-ahead fetches under way, by file and first chunk, so that a
// reader does not start the same one twice.
struct ReadAheads {
  std::mutex mutex;
  std::vector<std::pair<FileKey, std::uint64_t>> running;  // guarded by mutex
};

struct RemoteFiles {
  ChunkCache& chunks;
  ResponseCache& answers;
  FileFetch fetch;
  std::chrono::milliseconds limit = kFetchLimit;
  std::shared_ptr<ReadAheads> ahead = std::make_shared<ReadAheads>();
};
// The process-wide caches with the server's own "/file".
RemoteFiles& remote_files();

struct WholeFile {
  std::string content_type;
  std::shared_ptr<const std::string> body;
};
// The whole file: a kept attachment costs nothing; others are fetched.
boost::asio::awaitable<Result<WholeFile>> read_whole_file(RemoteFiles& files, FileKey key);

// The chunks to fetch for bytes [first, last] (first and last chunk
// index), none when every chunk is kept or the kept ones reach the file's
// end.
std::optional<std::pair<std::uint64_t, std::uint64_t>> missing_chunks(ChunkCache& chunks,
                                                                      const FileKey& key,
                                                                      std::uint64_t first,
                                                                      std::uint64_t last);

// The chunks of bytes [first, last] once fetched where missing (at most to
// the file's end), held here so that the reader never loses them to the
// cache's eviction meanwhile.
struct FilledPart {
  std::uint64_t total = 0;
  std::string content_type;
  std::map<std::uint64_t, std::shared_ptr<const std::string>> chunks;
};
// The part from `first`: to `last`, or kPartLargest bytes at most.
std::uint64_t part_end(std::uint64_t first, std::optional<std::uint64_t> last);
// The part from the kept chunks alone, without waiting: none when a chunk
// of it would have to be fetched.
std::optional<FilledPart> kept_part(ChunkCache& chunks, const FileKey& key, std::uint64_t first,
                                    std::uint64_t last);
// Fails with the fetch's failure; "the server sent none of the asked bytes"
// when the fetch gave no chunk of the part.
boost::asio::awaitable<Result<FilledPart>> fill_part(RemoteFiles& files, FileKey key,
                                                     std::uint64_t first, std::uint64_t last);

// How many chunks before the kept ones end a reader going on through the
// file starts the next fetch: the page reads a chunk in about the time a
// fetch of four takes, so the fetch lands before the reader gets there.
inline constexpr std::uint64_t kReadAheadLead = 2;
// The chunk the walk's next fetch starts at, for a reader of [first, last]
// whose part is kept and the chunk before it too: the first missing one
// within kReadAheadLead chunks after the part, short of the file's end.
std::optional<std::uint64_t> read_ahead_chunk(ChunkCache& chunks, const FileKey& key,
                                              std::uint64_t first, std::uint64_t last);
// That fetch, unless one for the same chunk is under way; the chunks it
// brings are kept for the reader's next parts. A failure is logged.
boost::asio::awaitable<void> read_ahead(RemoteFiles& files, FileKey key, std::uint64_t first,
                                        std::uint64_t last);

// "[nolmserver {server}] {path}: {error}", outside text escaped.
void log_remote_failure(const FileKey& key, std::string_view error);

}  // namespace nolm::servers
