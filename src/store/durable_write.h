#pragma once
// The one replace that every store writer shares: a new private temporary
// beside the target, written, optionally flushed, renamed over the target.
// Also the folders and files the store creates, private whatever the umask,
// and the sweep of temporaries that a crashed writer left behind.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nolm::store {

// Writes all of `contents` to fd; false (errno set) on failure.
bool write_all_fd(int fd, std::string_view contents);
// The same for contents in pieces, written in order.
bool write_all_fd(int fd, std::span<const std::string_view> contents);

// Creates `dir` and every missing parent, each 0700 whatever the umask.
// Folders that exist are left as they are. The error is the system's text.
Result<> create_private_dirs(const std::filesystem::path& dir);

// Opens an existing `path` with `flags`, or creates it 0600 (whatever the
// umask) when it is missing. -1 with errno set on failure.
int open_or_create_private(const std::filesystem::path& path, int flags);

struct ReplaceOptions {
  // Flush the temporary before the rename and the folder after it, so a
  // power cut leaves the old file or the new one, never a blank one.
  bool sync = false;
  // Give the temporary the current precise time, so two writes within one
  // tick of the file-time clock still leave different stamps.
  bool fresh_time = false;
  // With `sync`: also flush the folder after the rename. A writer that holds
  // a lock across the replace may leave it to sync_folder_of once it has let
  // go, as long as it answers only after that.
  bool sync_folder = true;
};

struct DurableWriteError {
  enum class Step { Create, Write, Replace } step;
  int error;  // errno
};

// A replace's temporary made before its contents are known, so that a
// writer can create it (a file system may take a while to find a free
// inode) before it takes the lock that its contents depend on. Removed when
// dropped unless it replaced its target.
class DurableTemp {
 public:
  // Creates `temp` exclusively, as replace_durably does.
  static std::expected<DurableTemp, DurableWriteError> create(std::filesystem::path temp);
  DurableTemp(DurableTemp&& other) noexcept;
  DurableTemp& operator=(DurableTemp&& other) noexcept;
  ~DurableTemp();

  const std::filesystem::path& path() const { return path_; }
  // For a writer that streams its contents in before a replace with none.
  int fd() const { return fd_; }
  // Writes `contents`, its pieces in order, then as replace_durably does
  // from there; used once.
  std::expected<struct stat, DurableWriteError> replace(const std::filesystem::path& target,
                                                        std::span<const std::string_view> contents,
                                                        ReplaceOptions options);

 private:
  DurableTemp(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  void drop();

  std::filesystem::path path_;
  int fd_ = -1;
};

// Creates `temp` exclusively (0600), writes `contents`, closes it and
// renames it over `target`, as `options` say. The temporary is locked while
// it is written, which tells the sweep that it is in use. On any failure it
// is removed and the target keeps its old contents. The result is the
// temporary's metadata as it was renamed, which the target now has.
std::expected<struct stat, DurableWriteError> replace_durably(
    const std::filesystem::path& temp, const std::filesystem::path& target,
    std::string_view contents, ReplaceOptions options = {.sync = true});

// Flushes the folder that holds `target`, so a rename into it lasts through
// a power cut. A failure is not reported: the file is in place already.
void sync_folder_of(const std::filesystem::path& target);

// Tests only: replaces of files in `folder` fail at their temporary's
// creation with `error`, as on a full disk, while reads go on working;
// with `file`, only the replaces of that file there. An empty folder ends it.
void fail_replaces_in_for_tests(const std::filesystem::path& folder, int error,
                                std::string_view file = {});

// Tests only: `run` is called with each temporary's path just after its
// creation, before it is locked; an empty one ends it.
void on_temp_created_for_tests(std::function<void(const std::filesystem::path&)> run);

// "<file name>.nolm-<uuid v7>", the temporary of every replace but the
// secrets store's.
std::filesystem::path unique_temp_path(const std::filesystem::path& target);
// True for the names that the store's writers give their temporaries:
// "<name>.nolm-<uuid>" and "." + uuid + ".tmp".
bool is_store_temp_name(std::string_view name);
// Removes the temporaries of the store's own names under `dir` (not followed
// into links, nor into the browser profiles) whose writer is gone: a crash
// during a write leaves them, and they may hold copies of secrets. A
// temporary that a live writer holds is left alone. Returns how many went.
size_t sweep_stale_temporaries_blocking(const std::filesystem::path& dir);

}  // namespace nolm::store
