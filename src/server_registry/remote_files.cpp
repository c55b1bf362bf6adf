/*
 * Reads files that live on other servers, whole or as ranges cut into fixed-size chunks, from the
 * caches where possible. For a range, part_end bounds its length, kept_part answers from the cache
 * alone, and fill_part fetches what missing_chunks names, stores it and collects the chunks.
 * read_ahead uses the same fill_part to bring in chunks beyond the range of a reader who moves
 * forward. The caches, the fetch function, its time limit and the list of running read-aheads all
 * come in through RemoteFiles, which must outlive the coroutines that take it by reference.
 */
#include "server_registry/remote_files.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <tuple>

#include "base/form.h"
#include "base/log.h"

namespace nolm::servers {

namespace {

namespace asio = boost::asio;

bool hex_run(std::string_view text) {
  // True for an empty text too, so callers settle the length first.
  return std::all_of(text.begin(), text.end(), [](char c) { return hex_digit_value(c) >= 0; });
}

// 32 hex digits, optionally in the 8-4-4-4-12 groups, optionally braced or
// after "urn:uuid:".
bool reads_as_uuid(std::string_view text) {
  // 45 is the 9-character prefix plus the 36-character grouped form, and 38 is that form plus two
  // braces. The 32-digit form is thus accepted only bare.
  if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  if (text.size() == 32) return hex_run(text);
  if (text.size() != 36) return false;
  // The dashes follow from the group lengths: 8, then 8+1+4 = 13, 18 and 23. The last group starts
  // at 24 and its 12 digits end the text at 36.
  for (std::size_t at : {8u, 13u, 18u, 23u}) {
    if (text[at] != '-') return false;
  }
  return hex_run(text.substr(0, 8)) && hex_run(text.substr(9, 4)) && hex_run(text.substr(14, 4)) &&
         hex_run(text.substr(19, 4)) && hex_run(text.substr(24, 12));
}

std::string bytes_range(std::uint64_t first, std::uint64_t last) {
  // Both ends are inclusive, as HTTP ranges are: 0 and 9 ask for ten bytes.
  return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

}  // namespace

RemoteQuery parse_remote_query(std::string_view query) {
  RemoteQuery out;
  // Of a key given twice the last value wins, and other keys are ignored.
  for (auto& [key, value] : parse_form(query)) {
    if (key == "server") out.server = std::move(value);
    if (key == "path") out.path = std::move(value);
  }
  return out;
}

std::optional<std::string> usable_range_value(std::string_view value) {
  for (unsigned char c : value) {
    // Allows tab and printable ASCII only. A CR or LF would end the header line the value is sent
    // in.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return std::string(value);
}

// Reads only the form that asks for the last n bytes: "bytes=-500" gives 500, while "bytes=0-499"
// gives nothing.
std::optional<std::uint64_t> parse_suffix_range(std::string_view value) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!value.starts_with(kPrefix)) return std::nullopt;
  value.remove_prefix(kPrefix.size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (!value.starts_with('-')) return std::nullopt;
  value.remove_prefix(1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // The digits must fill the whole rest, so a list such as "-5,-6" is refused, as is a number too
  // large for 64 bits.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

// Accepts paths that end in attachments/<folder>/<uuid>.<extension>, with any folder name. A yes
// lets read_whole_file answer from the cache without asking the server again.
bool is_cacheable_attachment(std::string_view path) {
  const std::filesystem::path p{std::string(path)};
  const std::filesystem::path folder = p.parent_path();
  // A path that ends in a slash has an empty file name and is refused here.
  if (p.filename().empty() || folder.filename().empty()) return false;
  if (folder.parent_path().filename() != "attachments") return false;
  return reads_as_uuid(p.stem().string());
}

FileFetch server_file_fetch() {
  return [](std::optional<std::string> range, std::string server, std::string path,
            std::chrono::milliseconds limit) {
    // A range is kept in chunks: it arrives cut into them.
    const std::size_t pieces = range ? kChunkBytes : 0;
    return fetch_server_file(std::move(range), std::move(server), std::move(path), limit, pieces);
  };
}

RemoteFiles& remote_files() {
  // Made on first use and never freed, so references held by running coroutines stay valid until
  // the process ends.
  static auto* files = new RemoteFiles{remote_chunk_cache(), remote_response_cache(),
                                       server_file_fetch(), kFetchLimit};
  return *files;
}

asio::awaitable<Result<WholeFile>> read_whole_file(RemoteFiles& files, FileKey key) {
  const bool cacheable = is_cacheable_attachment(key.path);
  if (cacheable) {
    if (auto kept = files.answers.find(key)) co_return WholeFile{kept->first, kept->second};
  }
  // A whole file may be large: only the chunk fetches have the limit.
  auto fetched_or =
      co_await files.fetch(std::nullopt, key.server, key.path, std::chrono::milliseconds(0));
  auto fetched = CO_TRY(std::move(fetched_or));
  auto body = std::make_shared<const std::string>(std::move(fetched.body));
  // Cached before the return below moves the content type out of `fetched`. A failed fetch has
  // left by then, so errors are not cached.
  if (cacheable) files.answers.cache_response(key, fetched.content_type, *body);
  co_return WholeFile{std::move(fetched.content_type), std::move(body)};
}

// Gives the first and last chunk numbers of one fetch, both inclusive, or nothing when the range
// is kept up to its end or the file's. The span starts at the first gap and runs on to the range's
// last chunk, including kept chunks in between.
std::optional<std::pair<std::uint64_t, std::uint64_t>> missing_chunks(ChunkCache& chunks,
                                                                      const FileKey& key,
                                                                      std::uint64_t first,
                                                                      std::uint64_t last) {
  const std::uint64_t end_chunk = last / kChunkBytes;
  for (std::uint64_t index = first / kChunkBytes; index <= end_chunk; ++index) {
    if (auto kept = chunks.chunk(key, index)) {
      // A kept chunk knows the file's size. With chunks of 10 bytes and a total of 25, chunk 2
      // reaches 30 and is the last, so nothing after it can be missing.
      if ((index + 1) * kChunkBytes >= kept->total) return std::nullopt;
      continue;
    }
    std::uint64_t upto = end_chunk;
    // A held chunk just before the gap suggests reading in order, so the fetch grows to at least
    // four chunks: with 0 held and 1 asked for, it covers 1 to 4.
    if (index > 0 && chunks.holds(key, index - 1)) upto = std::max(upto, index + 3);
    return std::make_pair(index, upto);
  }
  return std::nullopt;
}

std::uint64_t part_end(std::uint64_t first, std::optional<std::uint64_t> last) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  // Compared by subtracting from the maximum, because first + kPartLargest - 1 could wrap around
  // for a start near the top of the range.
  const std::uint64_t cap = first > kMost - (kPartLargest - 1) ? kMost : first + kPartLargest - 1;
  return last ? std::min(*last, cap) : cap;
}

namespace {

// The kept chunks of [first, last] added to `part`, in order from the
// first, up to the first one missing or the file's end.
void add_kept_chunks(ChunkCache& chunks, const FileKey& key, std::uint64_t first,
                     std::uint64_t last, FilledPart& part) {
  for (std::uint64_t index = first / kChunkBytes; index <= last / kChunkBytes; ++index) {
    // Chunks the part already has came with the current fetch and stay.
    if (part.chunks.contains(index)) continue;
    auto kept = chunks.chunk(key, index);
    // Stopping at the first gap keeps the part contiguous, so a reader can take it in order.
    if (!kept) break;
    if (part.chunks.empty()) {
      part.total = kept->total;
      part.content_type = kept->content_type;
    }
    part.chunks[index] = kept->data;
    if ((index + 1) * kChunkBytes >= kept->total) break;
  }
}

}  // namespace

std::optional<FilledPart> kept_part(ChunkCache& chunks, const FileKey& key, std::uint64_t first,
                                    std::uint64_t last) {
  // The check and the collecting are separate looks at the cache. A later chunk that goes in
  // between only makes the part shorter than asked.
  if (missing_chunks(chunks, key, first, last)) return std::nullopt;
  FilledPart part;
  add_kept_chunks(chunks, key, first, last, part);
  // A chunk that expired since the walk leaves the part to fill_part.
  if (!part.chunks.contains(first / kChunkBytes)) return std::nullopt;
  return part;
}

// Makes at most one fetch, then adds kept chunks around what it brought. The result may end before
// `last`, but holds at least the chunk with `first`.
asio::awaitable<Result<FilledPart>> fill_part(RemoteFiles& files, FileKey key, std::uint64_t first,
                                              std::uint64_t last) {
  FilledPart part;
  if (auto missing = missing_chunks(files.chunks, key, first, last)) {
    const auto [from, upto] = *missing;
    // Chunk numbers become an inclusive byte range: with chunks of 10 bytes, 1 to 4 is
    // "bytes=10-49".
    auto fetched_or =
        co_await files.fetch(bytes_range(from * kChunkBytes, (upto + 1) * kChunkBytes - 1),
                             key.server, key.path, files.limit);
    auto fetched = CO_TRY(std::move(fetched_or));
    // Without a readable Content-Range the answer is taken as the whole file from byte 0, with its
    // size as the total. "bytes 10-24/25" instead gives a start of 10 and a total of 25.
    std::uint64_t start = 0;
    std::uint64_t total = fetched.body.size();
    for (const auto& piece : fetched.pieces) total += piece.size();
    if (fetched.content_range) {
      if (auto span = parse_content_range(*fetched.content_range)) std::tie(start, total) = *span;
    }
    // What this fetch brought is held for the reader, whatever the cache
    // drops meanwhile.
    part.chunks =
        fetched.pieces.empty()
            ? files.chunks.store_chunks(key, start, total, fetched.content_type, fetched.body)
            : files.chunks.store_chunks(key, start, total, fetched.content_type,
                                        std::move(fetched.pieces));
    part.total = total;
    part.content_type = fetched.content_type;
  }
  add_kept_chunks(files.chunks, key, first, last, part);
  // The reader starts in this chunk, so a part without it is of no use, whatever else arrived.
  if (!part.chunks.contains(first / kChunkBytes))
    co_return std::unexpected(std::string("the server sent none of the asked bytes"));
  co_return part;
}

// Picks the first chunk not held within kReadAheadLead chunks after the range. With 4 to 6 held
// and a read within 5, that is 7, if the lead is at least two.
std::optional<std::uint64_t> read_ahead_chunk(ChunkCache& chunks, const FileKey& key,
                                              std::uint64_t first, std::uint64_t last) {
  const std::uint64_t from = first / kChunkBytes;
  const std::uint64_t next = last / kChunkBytes + 1;
  // A seek to a fresh place fetches only what it needs.
  if (from == 0 || !chunks.holds(key, from - 1)) return std::nullopt;
  std::uint64_t total = std::numeric_limits<std::uint64_t>::max();
  // The range itself must be kept before anything is read ahead. The first kept chunk supplies the
  // real total, which then ends the walk at the file's end.
  for (std::uint64_t index = from; index < next && index * kChunkBytes < total; ++index) {
    auto kept = chunks.chunk(key, index);
    if (!kept) return std::nullopt;
    total = kept->total;
  }
  for (std::uint64_t index = next; index < next + kReadAheadLead; ++index) {
    if (index * kChunkBytes >= total) return std::nullopt;
    if (!chunks.holds(key, index)) return index;
  }
  return std::nullopt;
}

asio::awaitable<void> read_ahead(RemoteFiles& files, FileKey key, std::uint64_t first,
                                 std::uint64_t last) {
  const auto chunk = read_ahead_chunk(files.chunks, key, first, last);
  if (!chunk) co_return;
  const std::shared_ptr<ReadAheads> ahead = files.ahead;
  // The file and chunk together form the claim, so several readers at the same place start one
  // read-ahead between them.
  auto claim = std::make_pair(key, *chunk);
  {
    // Released before the fetch below: a std::mutex must be unlocked by the thread that locked it,
    // and the coroutine may resume on another.
    std::lock_guard lock(ahead->mutex);
    if (std::find(ahead->running.begin(), ahead->running.end(), claim) != ahead->running.end())
      co_return;
    ahead->running.push_back(claim);
  }
  // The chunk before it is kept: the walk reads four ahead from it.
  const std::uint64_t at = *chunk * kChunkBytes;
  auto part = co_await fill_part(files, key, at, at);
  {
    std::lock_guard lock(ahead->mutex);
    // The claim goes after a returned error as well as after success, so a failed chunk can be
    // tried again.
    std::erase(ahead->running, claim);
  }
  // No reader waits for this chunk, so a failure is only logged.
  if (!part) log_remote_failure(key, part.error());
}

void log_remote_failure(const FileKey& key, std::string_view error) {
  log_line("[nolmserver " + log_safe(key.server) + "] " + log_safe(key.path) + ": " +
           log_safe(error));
}

}  // namespace nolm::servers
