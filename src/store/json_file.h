#pragma once
// The store's file primitives: JSON files read with defaults for missing or
// blank files, files replaced through a sibling temporary of their own and a
// rename, stamps that tell a changed file from an unchanged one, and
// per-name lock files that order read-modify-write cycles across processes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/fault.h"
#include "base/result.h"
#include "json/codec.h"
#include "runtime/blocking.h"

namespace nolm::store {

namespace fs = std::filesystem;
namespace asio = boost::asio;

struct ReplaceOptions;
class DurableTemp;

// One version of a file: its identity (device and inode here), last-write
// time in 100-nanosecond units since 1601 and size. A rename keeps the
// identity, so the stamp of a temporary file describes its target afterwards.
struct FileStamp {
  uint64_t volume = 0;
  uint64_t index = 0;
  uint64_t write_time = 0;
  uint64_t size = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// A read failure that says whether the file could not be read, or was read
// and holds what is not its record: text that does not parse, or bytes that
// are not UTF-8 text at all.
struct ReadError {
  enum class Kind { Open, Parse, NotUtf8 } kind;
  // "could not open {}: cause" / "could not parse {}: cause" / "could not
  // open {}: stream did not contain valid UTF-8"
  std::string message;
  // The message without its "could not open {}" part, for a caller that
  // names the file in words of its own.
  std::string cause;
  // What failed, without the cause.
  std::string own;
  operator std::string() const { return message; }
  Fault fault() const {
    Fault out;
    out.own = own.empty() ? message : own;
    out.text = message;
    return out;
  }
  // The file is there and damaged: kept aside rather than taken as empty.
  bool damaged() const { return kind != Kind::Open; }
};
template <class T>
using ReadResult = std::expected<T, ReadError>;

// Whether a replace lasts through a power cut: the synced form flushes the
// temporary before its rename and the folder after it.
enum class Durability { Cached, Synced };

std::string with_open_context(const fs::path& path, std::string_view cause);
std::string with_parse_context(const fs::path& path, std::string_view cause);
Fault with_write_context(const fs::path& path, std::string_view cause);
Fault with_replace_context(const fs::path& path, std::string_view cause);
std::string with_create_context(const fs::path& path, std::string_view cause);

// Blocking forms, for code already on the blocking pool.
// The file's text; none when it does not exist; fails when it cannot be
// read or is not valid UTF-8.
ReadResult<std::optional<std::string>> read_text_blocking(const fs::path& path);
// The same bytes, not checked for UTF-8, for a reader that checks only what
// it has not seen before; not_utf8_error is read_text_blocking's failure for
// text that is not UTF-8.
ReadResult<std::optional<std::string>> read_bytes_blocking(const fs::path& path);
ReadError not_utf8_error(const fs::path& path);
// True when the text holds only Unicode white space.
bool is_blank(std::string_view text);
// Writes `contents` to a new sibling temporary ("<name>.nolm-<uuid>",
// created exclusively, 0600), renames it over `path` and returns the written
// file's stamp. Each write has its own temporary, so writers that are not
// kept apart never rename each other's half-written file into place; a
// failed write removes its temporary.
FaultResult<std::optional<FileStamp>> write_atomic_blocking(
    const fs::path& path, std::string_view contents, Durability durability = Durability::Cached);
// The same with the replace's options given whole.
FaultResult<std::optional<FileStamp>> write_atomic_blocking(const fs::path& path,
                                                            std::string_view contents,
                                                            const ReplaceOptions& options);
// The temporary of such a write made ahead of it, for a writer that makes it
// before it takes the lock its contents depend on; the error is the write's.
FaultResult<DurableTemp> make_atomic_temp_blocking(const fs::path& path);
// The write into a temporary made so, of `contents` in pieces.
FaultResult<std::optional<FileStamp>> write_atomic_blocking(
    DurableTemp& temp, const fs::path& path, std::span<const std::string_view> contents,
    const ReplaceOptions& options);
std::optional<FileStamp> file_stamp_blocking(const fs::path& path);

asio::awaitable<FaultResult<std::optional<FileStamp>>> write_atomic(
    fs::path path, std::string contents, Durability durability = Durability::Cached);
asio::awaitable<Result<>> write_file(fs::path path, std::string contents,
                                     Durability durability = Durability::Cached);
asio::awaitable<std::optional<FileStamp>> file_stamp(fs::path path);

// Pretty JSON text of a record or value.
template <class T>
std::string pretty_json(const T& value) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return json::dump(value, true);
  } else {
    return json::to_pretty_string(value);
  }
}

template <class T>
asio::awaitable<Result<>> write_json_file(fs::path path, const T& value,
                                          Durability durability = Durability::Cached) {
  co_return co_await write_file(std::move(path), pretty_json(value), durability);
}

// T's default for a missing or blank file; otherwise the file parsed as T.
template <class T>
ReadResult<T> parse_json_text(const fs::path& path, const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return T{};
  auto parsed = json::from_str<T>(*text);
  if (!parsed) {
    return std::unexpected(
        ReadError{ReadError::Kind::Parse, with_parse_context(path, parsed.error().to_string()),
                  parsed.error().to_string(), "could not parse " + path.string()});
  }
  return std::move(*parsed);
}

template <class T>
ReadResult<T> read_json_file_blocking(const fs::path& path) {
  auto text = read_text_blocking(path);
  if (!text) return std::unexpected(std::move(text).error());
  return parse_json_text<T>(path, *text);
}

template <class T>
asio::awaitable<ReadResult<T>> read_json_file(fs::path path) {
  auto job = [&path] { return read_json_file_blocking<T>(path); };
  auto r = co_await runtime::spawn_blocking(job);
  if (!r) co_return std::unexpected(ReadError{ReadError::Kind::Open, r.error(), r.error()});
  co_return std::move(*r);
}

// The guard of a lock file: the lock is held while it lives.
class StoreLock {
 public:
  explicit StoreLock(int fd) : fd_(fd) {}
  StoreLock(StoreLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StoreLock& operator=(StoreLock&& other) noexcept;
  ~StoreLock();

 private:
  int fd_;
};

// Waits for the lock file "<name>.lock" in the data directory. A lock that
// cannot be taken (a lock file this user cannot open, a folder in its place,
// a file system without locks, no descriptors left) fails with "could not
// lock <lock file>: cause": the change it guards must not run unguarded.
asio::awaitable<FaultResult<StoreLock>> lock_store_file(std::string name);
// The same on a given lock path, blocking (tests and other stores).
Result<StoreLock> lock_file_blocking(const fs::path& lock_path);
// The same without waiting: none while another holder has it.
Result<std::optional<StoreLock>> try_lock_file_blocking(const fs::path& lock_path);

// Removes what crashed writers left of their temporaries in the data
// directory `dir`; temporaries still being written are kept. For start-up.
asio::awaitable<void> sweep_stale_temporaries(fs::path dir);

// Durable replace for private files: a "." + UUID v4 + ".tmp" sibling,
// created 0600, flushed to disk, then renamed over the target. Blocking.
FaultResult<> write_synced(const fs::path& path, std::string_view contents);

// Copies a damaged file to "<path>.damaged" (0600, synced), so that what it
// held outlives its owner starting afresh or the user's mend of it. Each
// damage is kept: a copy that holds other bytes is never replaced, the next
// one goes to "<path>.damaged.2", ".3" and on; one that holds the same bytes
// already is not made again. A missing file has nothing to keep.
FaultResult<> keep_damaged_copy_blocking(const fs::path& path);
asio::awaitable<FaultResult<>> keep_damaged_copy(fs::path path);

}  // namespace nolm::store
