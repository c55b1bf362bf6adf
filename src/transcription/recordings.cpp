/*
 * Writes dictations as private WAV files, reads them back and removes old ones. Saving encodes the
 * samples, writes them off the event loop and then prunes the folder, so the cleanup needs no
 * timer. Loading resolves the path first and checks the folder of the resolved file, not the text
 * it was given. File work goes to blocking threads whose lambdas borrow from the waiting
 * coroutine's frame, so each such call must be awaited before the frame's locals go away.
 */
#include "transcription/recordings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "attachments/uploads.h"
#include "base/log.h"
#include "base/uuid.h"
#include "platform/canonical_path.h"
#include "runtime/blocking.h"
#include "runtime/os_error.h"
#include "store/data_dir.h"
#include "transcription/wav.h"

namespace nolm::transcription {

namespace {

Result<> write_private(const fs::path& path, const std::string& bytes) {
  // The mode given to open counts only when the file is created, and the umask can narrow it; the
  // fchmod after it sets exactly 0600 in either case.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(runtime::os_error_text(errno));
  ::fchmod(fd, 0600);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    // A write may take only part of the bytes, so the loop drops what was taken and goes on with
    // the rest.
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(runtime::os_error_text(err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return std::unexpected(runtime::os_error_text(errno));
  return {};
}

// Paths compare component by component (fs::path's own equality).
bool same_folder(const fs::path& a, const fs::path& b) { return a.compare(b) == 0; }

}  // namespace

// The mode is set on each call, not only when the folder is made, so a folder that had wider
// rights is narrowed at the next use.
asio::awaitable<Result<fs::path>> recordings_dir() {
  auto dir = co_await store::data_subdir("recordings");
  if (!dir) co_return dir;
  ::chmod(dir->c_str(), 0700);
  co_return dir;
}

asio::awaitable<Result<fs::path>> save_recording(std::span<const float> samples) {
  auto dir = co_await recordings_dir();
  if (!dir) co_return dir;
  fs::path path = *dir / (to_string(new_uuid_v7()) + ".wav");
  std::string bytes = encode_wav(samples);
  auto written_or =
      co_await runtime::spawn_blocking([&path, &bytes] { return write_private(path, bytes); });
  // Two layers of failure: this one is the blocking call itself, the next test is the file's own
  // error.
  auto written = CO_TRY(std::move(written_or));
  if (!written)
    co_return std::unexpected("could not write " + path.string() + ": " + written.error());
  // The new file has just been written, so its age is far below the lifetime and this pass keeps
  // it.
  co_await prune_recordings();
  co_return path;
}

void prune_recordings_at(const fs::path& dir, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    struct stat st {};
    // lstat judges a symbolic link by its own time, matching unlink, which removes the link and
    // not its target. An entry that vanished meanwhile is skipped.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    auto age = written > now ? std::chrono::system_clock::duration::zero() : now - written;
    // Exactly seven days, 604800 seconds, is still kept; the entry goes once it is older than
    // that.
    if (age <= kRecordingLifetime) continue;
    // A folder fails to unlink and stays.
    ::unlink(it->path().c_str());
  }
}

asio::awaitable<void> clean_old_recordings() { co_await prune_recordings(); }

asio::awaitable<void> prune_recordings() {
  auto dir = co_await recordings_dir();
  if (!dir) co_return;
  const fs::path& folder = *dir;
  co_await runtime::spawn_blocking(
      [&folder] { prune_recordings_at(folder, std::chrono::system_clock::now()); });
}

asio::awaitable<Result<std::vector<float>>> load_recording(std::string path) {
  auto dir_or = co_await recordings_dir();
  auto dir = CO_TRY(std::move(dir_or));
  auto recordings_or = co_await platform::canonicalize_path(dir);
  auto recordings = CO_TRY(std::move(recordings_or));
  auto uploads_root_or = co_await attachments::uploads_dir();
  auto uploads_root = CO_TRY(std::move(uploads_root_or));
  // Not unwrapped like the ones above: when the uploads folder cannot be resolved, saved
  // recordings can still be loaded.
  auto uploads = co_await platform::canonicalize_path(uploads_root);

  // Resolving links and ".." before the folder check keeps a path that merely starts in the right
  // folder from leading elsewhere.
  auto file = co_await platform::canonicalize_path(path);
  if (!file) co_return std::unexpected(path + " is not there any more: " + file.error());
  fs::path parent = file->parent_path();
  // A recording must lie directly in its folder, an upload exactly one folder down:
  // uploads/a/x.wav passes, while uploads/x.wav and uploads/a/b/x.wav do not.
  bool accepted =
      same_folder(parent, recordings) || (uploads && same_folder(parent.parent_path(), *uploads));
  if (!accepted) co_return std::unexpected(path + " is not a saved recording");

  const fs::path& f = *file;
  auto bytes_or = co_await runtime::spawn_blocking([&f]() -> Result<std::string> {
    struct stat st {};
    // The empty error marks something that is not a regular file, which the caller below words as
    // a refusal and not as a read error.
    if (::stat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(std::string());
    std::ifstream in(f, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    if (in.bad() || !in.is_open())
      return std::unexpected(runtime::os_error_text(errno ? errno : EIO));
    return data;
  });
  auto bytes = CO_TRY(std::move(bytes_or));
  if (!bytes) {
    if (bytes.error().empty()) co_return std::unexpected(path + " is not a saved recording");
    co_return std::unexpected("could not read " + path + ": " + bytes.error());
  }
  co_return decode_wav(*bytes);
}

asio::awaitable<void> discard_recording(fs::path path) {
  auto removed = co_await runtime::spawn_blocking([&path]() -> std::optional<std::string> {
    if (::unlink(path.c_str()) != 0) return runtime::os_error_text(errno);
    return std::nullopt;
  });
  // The outer result fails when the blocking call did; the inner optional holds text only when
  // unlink failed.
  if (!removed) {
    log_line("[recording cleanup err] " + removed.error());
  } else if (*removed) {
    log_line("[recording cleanup err] " + **removed);
  }
}

}  // namespace nolm::transcription
