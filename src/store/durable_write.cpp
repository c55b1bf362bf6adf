#include "store/durable_write.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <expected>
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "base/uuid.h"

namespace nolm::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUniqueMark = ".nolm-";
constexpr size_t kUuidLength = 36;

struct ReplaceFault {
  std::atomic<bool> armed{false};
  std::mutex mutex;
  fs::path folder;   // guarded by `mutex`
  std::string file;  // empty: every file of the folder
  int error = 0;
};

ReplaceFault& replace_fault() {
  static auto* fault = new ReplaceFault();
  return *fault;
}

int injected_error(const fs::path& temp) {
  ReplaceFault& f = replace_fault();
  if (!f.armed.load(std::memory_order_acquire)) return 0;
  std::lock_guard lock(f.mutex);
  if (temp.parent_path() != f.folder) return 0;
  if (!f.file.empty() && !temp.filename().string().starts_with(f.file + std::string(kUniqueMark)))
    return 0;
  return f.error;
}

bool is_uuid_text(std::string_view s) {
  if (s.size() != kUuidLength) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Removes `path` when its writer is gone. A writer holds its temporary's
// lock from just after creating it to the rename, and makes it again if a
// sweep took it before the lock (DurableTemp::create), so a temporary whose
// lock is free has no writer.
bool remove_if_abandoned(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    // Earlier builds made their temporaries without permissions until they
    // were locked: one killed in between cannot be opened for its lock.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0777) != 0 ||
        ::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0)
      return false;
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0) return false;
  bool removed = false;
  struct stat held {
  }, named{};
  // A file system without locks says nothing about the writer: left alone.
  if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
      held.st_ino == named.st_ino) {
    removed = ::unlink(path.c_str()) == 0;
  }
  ::close(fd);
  return removed;
}

struct CreateHook {
  std::atomic<bool> armed{false};
  std::function<void(const fs::path&)> run;  // set before `armed`
};

CreateHook& create_hook() {
  static auto* hook = new CreateHook();
  return *hook;
}

}  // namespace

bool write_all_fd(int fd, std::string_view contents) {
  const char* p = contents.data();
  size_t left = contents.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

bool write_all_fd(int fd, std::span<const std::string_view> contents) {
  std::vector<iovec> left;
  left.reserve(contents.size());
  for (std::string_view piece : contents) {
    if (!piece.empty()) left.push_back({const_cast<char*>(piece.data()), piece.size()});
  }
  size_t next = 0;
  while (next < left.size()) {
    const int count = static_cast<int>(std::min<size_t>(left.size() - next, IOV_MAX));
    ssize_t n = ::writev(fd, left.data() + next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Past the pieces written whole, into the one written in part.
    auto done = static_cast<size_t>(n);
    while (next < left.size() && done >= left[next].iov_len) done -= left[next++].iov_len;
    if (done > 0) {
      left[next].iov_base = static_cast<char*>(left[next].iov_base) + done;
      left[next].iov_len -= done;
    }
  }
  return true;
}

Result<> create_private_dirs(const fs::path& dir) {
  // The missing folders, deepest first.
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty();) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(std::strerror(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return std::unexpected(std::strerror(errno));
    missing.push_back(p);
    fs::path parent = p.parent_path();
    if (parent == p) break;
    p = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) {
      // mkdir's mode passes through the umask, which may take more than
      // the group and other bits.
      if (::chmod(it->c_str(), 0700) != 0) return std::unexpected(std::strerror(errno));
      continue;
    }
    if (errno != EEXIST) return std::unexpected(std::strerror(errno));
    struct stat st {};
    if (::stat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return std::unexpected(std::strerror(ENOTDIR));
  }
  return {};
}

int open_or_create_private(const fs::path& path, int flags) {
  // O_EXCL tells this call's own creation from a file that was there, so
  // only a new file has its mode set.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::fchmod(fd, 0600);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

std::expected<DurableTemp, DurableWriteError> DurableTemp::create(fs::path temp) {
  using Step = DurableWriteError::Step;
  if (int injected = injected_error(temp))
    return std::unexpected(DurableWriteError{Step::Create, injected});
  // A sweep may remove the temporary between its creation and its lock,
  // taking it for one a killed writer left; the lock then finds the name
  // gone or another file's, and the temporary is made again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(DurableWriteError{Step::Create, errno});
    if (create_hook().armed.load(std::memory_order_acquire)) create_hook().run(temp);
    // Held until the rename. A file system without locks has no sweep.
    if (::flock(fd, LOCK_EX) != 0) return DurableTemp(std::move(temp), fd);
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) == 0 && ::stat(temp.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      ::fchmod(fd, 0600);  // undoes a umask
      return DurableTemp(std::move(temp), fd);
    }
    ::close(fd);
  }
  return std::unexpected(DurableWriteError{Step::Create, ENOENT});
}

DurableTemp::DurableTemp(DurableTemp&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

DurableTemp& DurableTemp::operator=(DurableTemp&& other) noexcept {
  if (this != &other) {
    drop();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DurableTemp::~DurableTemp() { drop(); }

void DurableTemp::drop() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(std::exchange(fd_, -1));
}

std::expected<struct stat, DurableWriteError> DurableTemp::replace(
    const fs::path& target, std::span<const std::string_view> contents, ReplaceOptions options) {
  using Step = DurableWriteError::Step;
  if (fd_ < 0) return std::unexpected(DurableWriteError{Step::Write, EBADF});
  Step step = Step::Write;
  int err = 0;
  if (!write_all_fd(fd_, contents)) err = errno;
  if (err == 0 && options.fresh_time) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {}};
    if (::clock_gettime(CLOCK_REALTIME, &times[1]) == 0) ::futimens(fd_, times);
  }
  // The data and the size are what the file needs to read back; its name
  // lasts through the folder's sync after the rename, so the times are left
  // to the file system.
  if (err == 0 && options.sync && ::fdatasync(fd_) != 0) err = errno;
  struct stat st {};
  if (err == 0 && ::fstat(fd_, &st) != 0) err = errno;
  if (err == 0 && ::rename(path_.c_str(), target.c_str()) != 0) {
    err = errno;
    step = Step::Replace;
  }
  bool renamed = err == 0;
  if (::close(std::exchange(fd_, -1)) != 0 && err == 0) err = errno;
  if (err != 0) {
    if (!renamed) ::unlink(path_.c_str());
    return std::unexpected(DurableWriteError{step, err});
  }
  // The rename lasts through a power cut only once its folder is synced.
  if (options.sync && options.sync_folder) sync_folder_of(target);
  return st;
}

std::expected<struct stat, DurableWriteError> replace_durably(const fs::path& temp,
                                                              const fs::path& target,
                                                              std::string_view contents,
                                                              ReplaceOptions options) {
  auto made = DurableTemp::create(temp);
  if (!made) return std::unexpected(made.error());
  return made->replace(target, std::span<const std::string_view>(&contents, 1), options);
}

void sync_folder_of(const fs::path& target) {
  fs::path folder = target.parent_path().empty() ? "." : target.parent_path();
  int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

void fail_replaces_in_for_tests(const fs::path& folder, int error, std::string_view file) {
  ReplaceFault& f = replace_fault();
  std::lock_guard lock(f.mutex);
  f.folder = folder;
  f.file = std::string(file);
  f.error = error;
  f.armed.store(!folder.empty(), std::memory_order_release);
}

void on_temp_created_for_tests(std::function<void(const fs::path&)> run) {
  CreateHook& hook = create_hook();
  hook.armed.store(false, std::memory_order_release);
  hook.run = std::move(run);
  hook.armed.store(static_cast<bool>(hook.run), std::memory_order_release);
}

fs::path unique_temp_path(const fs::path& target) {
  return target.parent_path() /
         (target.filename().string() + std::string(kUniqueMark) + to_string(new_uuid_v7()));
}

bool is_store_temp_name(std::string_view name) {
  if (name.size() == 1 + kUuidLength + 4 && name.front() == '.' && name.ends_with(".tmp"))
    return is_uuid_text(name.substr(1, kUuidLength));
  if (name.size() < kUniqueMark.size() + kUuidLength) return false;
  std::string_view tail = name.substr(name.size() - kUuidLength - kUniqueMark.size());
  return tail.starts_with(kUniqueMark) && is_uuid_text(tail.substr(kUniqueMark.size()));
}

size_t sweep_stale_temporaries_blocking(const fs::path& dir) {
  size_t removed = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    fs::file_status status = entry.symlink_status(type_ec);
    if (type_ec) continue;
    std::string name = entry.path().filename().string();
    if (fs::is_directory(status)) {
      // The browser profiles are Chromium's, with many files and none of ours.
      if (it.depth() == 0 && name == "browser") it.disable_recursion_pending();
      continue;
    }
    if (fs::is_regular_file(status) && is_store_temp_name(name) &&
        remove_if_abandoned(entry.path())) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace nolm::store
