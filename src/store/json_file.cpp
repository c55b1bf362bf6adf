/*
 * Reads whole files, replaces files through a temporary and a rename, and takes lock files,
 * wording each failure with the path it concerns. Reads go through read_bytes_blocking, where a
 * missing file is an empty optional and not an error. The atomic writes end in the overload that
 * takes a ready temporary, and their stamp can be compared with a later one from
 * file_stamp_blocking to see whether the file has changed. The awaitable forms run the blocking
 * ones through runtime::spawn_blocking. A read-modify-write cycle takes its StoreLock before the
 * read and holds it until the replace is done.
 */
#include "store/json_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/unicode.h"
#include "base/uuid.h"
#include "platform/file_identity.h"
#include "store/data_dir.h"
#include "store/durable_write.h"

namespace nolm::store {

namespace {

std::string os_error(int err) { return std::strerror(err); }

// Counts 100-nanosecond steps since 1601: 0 s and 250 ns after 1970 give 116444736000000000 + 2,
// the last 50 ns being dropped. A time before 1970 has a negative tv_sec; the unsigned cast wraps
// and the addition wraps it back, so -1 s becomes 11644473599 s.
uint64_t windows_time(const struct timespec& ts) {
  constexpr uint64_t kEpochDifference = 11644473600ULL;  // 1601-01-01 to 1970-01-01, seconds
  return (static_cast<uint64_t>(ts.tv_sec) + kEpochDifference) * 10'000'000ULL +
         static_cast<uint64_t>(ts.tv_nsec) / 100;
}

}  // namespace

std::string with_open_context(const fs::path& p, std::string_view cause) {
  return with_cause("could not open " + p.string(), cause);
}
std::string with_parse_context(const fs::path& p, std::string_view cause) {
  return with_cause("could not parse " + p.string(), cause);
}
Fault with_write_context(const fs::path& p, std::string_view cause) {
  return Fault::caused("could not write " + p.string(), cause);
}
Fault with_replace_context(const fs::path& p, std::string_view cause) {
  return Fault::caused("could not replace " + p.string(), cause);
}
std::string with_create_context(const fs::path& p, std::string_view cause) {
  return with_cause("could not create " + p.string(), cause);
}

namespace {

// Serves failures of open and of read alike. Kind::Open makes damaged() false, so a file that
// merely could not be read is not treated as one with bad contents.
ReadError open_error(const fs::path& path, std::string cause) {
  return ReadError{ReadError::Kind::Open, with_open_context(path, cause), cause,
                   "could not open " + path.string()};
}

}  // namespace

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

ReadResult<std::optional<std::string>> read_bytes_blocking(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT counts as missing. Other causes, such as a denied permission or a parent that is
    // not a folder, are errors, so they cannot pass for an empty store.
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(open_error(path, os_error(errno)));
  }
  // Read in place at the size the file has, and on past it should it grow.
  struct stat st {};
  // The size is a hint. When fstat fails or reports 0, the buffer starts at 4096 bytes and the
  // loop still reads to the real end.
  size_t expected = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  std::string text;
  size_t used = 0;
  while (true) {
    if (used == text.size()) {
      // The one byte extra lets the final read return 0 without growing again: a 10-byte file gets
      // 11 bytes, is filled to 10, and the next read finds the end. Should it have grown to 11 or
      // more, used is past expected and the buffer goes to max(22, 4096) = 4096.
      size_t room = used < expected ? expected + 1 : std::max<size_t>(used * 2, 4096);
      text.resize_and_overwrite(room, [](char*, size_t n) { return n; });
    }
    ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(open_error(path, os_error(err)));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  // Cuts off the room that no read filled.
  text.resize(used);
  return std::optional<std::string>(std::move(text));
}

// The wording says "could not open", but the kind is NotUtf8, so damaged() is true and a caller
// can tell this from a real open failure.
ReadError not_utf8_error(const fs::path& path) {
  constexpr std::string_view kCause = "stream did not contain valid UTF-8";
  return ReadError{ReadError::Kind::NotUtf8, with_open_context(path, kCause), std::string(kCause),
                   "could not open " + path.string()};
}

ReadResult<std::optional<std::string>> read_text_blocking(const fs::path& path) {
  auto text = read_bytes_blocking(path);
  // A missing file passes through as an empty optional; only text that was read is checked.
  if (text && *text && !is_valid_utf8(**text)) return std::unexpected(not_utf8_error(path));
  return text;
}

// None covers a missing file and a failed lookup alike, so a caller cannot take it as proof that
// the file is gone.
std::optional<FileStamp> file_stamp_blocking(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto identity = platform::file_identity(path);
  if (!identity) return std::nullopt;
  return FileStamp{identity->first, identity->second, windows_time(st.st_mtim),
                   static_cast<uint64_t>(st.st_size)};
}

FaultResult<std::optional<FileStamp>> write_atomic_blocking(const fs::path& path,
                                                            std::string_view contents,
                                                            Durability durability) {
  // Inode numbers come back at once (a save that renames over its target
  // reuses the number the save before it freed) and file times follow a
  // coarse clock, so two saves within one tick could leave equal stamps. The
  // precise time makes every written file's stamp new.
  ReplaceOptions options{.sync = durability == Durability::Synced, .fresh_time = true};
  return write_atomic_blocking(path, contents, options);
}

FaultResult<std::optional<FileStamp>> write_atomic_blocking(const fs::path& path,
                                                            std::string_view contents,
                                                            const ReplaceOptions& options) {
  auto temp = make_atomic_temp_blocking(path);
  if (!temp) return std::unexpected(std::move(temp).error());
  // The contents are passed as a span of one piece that points at the caller's bytes, so nothing
  // is copied here.
  return write_atomic_blocking(*temp, path, std::span<const std::string_view>(&contents, 1),
                               options);
}

FaultResult<DurableTemp> make_atomic_temp_blocking(const fs::path& path) {
  fs::path temp = unique_temp_path(path);
  auto made = DurableTemp::create(temp);
  // Names the temporary rather than the target, since that is the path that could not be made.
  if (!made) return std::unexpected(with_write_context(temp, os_error(made.error().error)));
  return std::move(*made);
}

FaultResult<std::optional<FileStamp>> write_atomic_blocking(
    DurableTemp& temp, const fs::path& path, std::span<const std::string_view> contents,
    const ReplaceOptions& options) {
  auto written = temp.replace(path, contents, options);
  if (!written) {
    const DurableWriteError& e = written.error();
    // A failed rename concerns the target, so that path is named. Failures of the other steps
    // happened to the temporary, and its path is named instead.
    if (e.step == DurableWriteError::Step::Replace)
      return std::unexpected(with_replace_context(path, os_error(e.error)));
    return std::unexpected(with_write_context(temp.path(), os_error(e.error)));
  }
  // The stamp is built from what the replace returned and not from a new stat of the path. Another
  // writer may have renamed its own file there by now, and its stamp would then be taken for ours.
  const struct stat& st = *written;
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   windows_time(st.st_mtim), static_cast<uint64_t>(st.st_size)};
}

asio::awaitable<FaultResult<std::optional<FileStamp>>> write_atomic(fs::path path,
                                                                    std::string contents,
                                                                    Durability durability) {
  // The captures by reference hold because path and contents are by-value parameters: they live in
  // the coroutine frame, not with the caller.
  auto r = co_await runtime::spawn_blocking([&path, &contents, &durability] {
    return write_atomic_blocking(path, contents, durability);
  });
  // Two layers of failure: r fails when the job itself could not be run, while the result inside
  // it carries the write's own error.
  if (!r) co_return std::unexpected(with_write_context(path, r.error()));
  co_return std::move(*r);
}

asio::awaitable<Result<>> write_file(fs::path path, std::string contents, Durability durability) {
  CO_TRY_DISCARD(co_await write_atomic(std::move(path), std::move(contents), durability));
  co_return Result<>{};
}

asio::awaitable<std::optional<FileStamp>> file_stamp(fs::path path) {
  auto r = co_await runtime::spawn_blocking([&path] { return file_stamp_blocking(path); });
  // A job that could not run gives the same answer as a file without a stamp.
  if (!r) co_return std::nullopt;
  co_return *r;
}

StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number, which may
  // soon belong to another file.
  if (this != &other) {
    // Gives up the lock this guard held before it takes over the other one.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StoreLock::~StoreLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

namespace {

// The lock file taken, waiting for it or not; none when it is held
// elsewhere and `wait` is false.
FaultResult<std::optional<StoreLock>> take_lock_file(const fs::path& lock_path, bool wait) {
  // Opened for writing, so a folder in the lock file's place fails here.
  int fd = open_or_create_private(lock_path, O_WRONLY);
  if (fd < 0)
    return std::unexpected(Fault::caused("could not lock " + lock_path.string(), os_error(errno)));
  // flock ties the lock to this opening of the file, so two guards in one process exclude each
  // other just as two processes do. Closing the descriptor drops the lock but leaves the file in
  // place; deleting it would let a newcomer lock a new file of that name while the old one is
  // still held.
  while (::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
    // A signal can interrupt the wait without the lock being taken, so ask again.
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    // Being held elsewhere is an answer and not a failure, but only for a caller that chose not to
    // wait.
    if (!wait && err == EWOULDBLOCK) return std::nullopt;
    return std::unexpected(Fault::caused("could not lock " + lock_path.string(), os_error(err)));
  }
  return StoreLock(fd);
}

}  // namespace

Result<StoreLock> lock_file_blocking(const fs::path& lock_path) {
  auto taken = take_lock_file(lock_path, true);
  if (!taken) return std::unexpected(std::move(taken).error());
  // The outer layer was checked above. The inner optional has a value because take_lock_file
  // returns none only when wait is false.
  return std::move(**taken);
}

Result<std::optional<StoreLock>> try_lock_file_blocking(const fs::path& lock_path) {
  return take_lock_file(lock_path, false);
}

asio::awaitable<FaultResult<StoreLock>> lock_store_file(std::string name) {
  // Comes first because the lock file can only be created in a folder that exists.
  auto dir_or = co_await ensure_data_dir();
  auto dir = CO_TRY(std::move(dir_or));
  fs::path lock_path = dir / (name + ".lock");
  auto r =
      co_await runtime::spawn_blocking([&lock_path] { return take_lock_file(lock_path, true); });
  if (!r)
    co_return std::unexpected(Fault::caused("could not lock " + lock_path.string(), r.error()));
  FaultResult<std::optional<StoreLock>> taken = std::move(*r);
  if (!taken) co_return std::unexpected(std::move(taken).error());
  // Waiting, it is always taken.
  co_return std::move(**taken);
}

asio::awaitable<void> sweep_stale_temporaries(fs::path dir) {
  co_await runtime::spawn_blocking([&dir] { return sweep_stale_temporaries_blocking(dir); });
}

FaultResult<> write_synced(const fs::path& path, std::string_view contents) {
  // The temporary sits in the target's own folder because a rename cannot cross file systems. The
  // fresh UUID keeps writers running at the same time from sharing one.
  fs::path temp = path.parent_path() / ("." + to_string(new_uuid_v4()) + ".tmp");
  auto written = replace_durably(temp, path, contents);
  if (written) return {};
  // Only a failed creation names the temporary; later steps are reported against the target,
  // unlike in write_atomic_blocking.
  if (written.error().step == DurableWriteError::Step::Create)
    return std::unexpected(
        Fault::caused("could not create " + temp.string(), os_error(written.error().error)));
  return std::unexpected(with_write_context(path, os_error(written.error().error)));
}

FaultResult<> keep_damaged_copy_blocking(const fs::path& path) {
  auto bytes = read_bytes_blocking(path);
  if (!bytes) return std::unexpected(bytes.error().fault());
  if (!*bytes) return {};
  // Tries ".damaged", then ".damaged.2", ".damaged.3" and on. If ".damaged" holds other bytes and
  // ".damaged.2" does not exist, the second round writes the copy there.
  for (int n = 1;; ++n) {
    fs::path copy = path;
    copy += ".damaged";
    if (n > 1) copy += "." + std::to_string(n);
    auto kept = read_bytes_blocking(copy);
    // The original is known to exist here, so equality means a copy is present with the same
    // bytes. Calling this again for the same damage therefore adds no file.
    if (kept && *kept == *bytes) return {};
    // Another damage, kept already: the next name. What cannot be read as a
    // copy (a folder in its place) is not passed over.
    if (kept && *kept) continue;
    return write_synced(copy, **bytes);
  }
}

asio::awaitable<FaultResult<>> keep_damaged_copy(fs::path path) {
  auto done_or =
      co_await runtime::spawn_blocking([&path] { return keep_damaged_copy_blocking(path); });
  // Unwraps the job's layer; what remains is the copy's own result.
  auto done = CO_TRY(std::move(done_or));
  co_return std::move(done);
}

}  // namespace nolm::store
