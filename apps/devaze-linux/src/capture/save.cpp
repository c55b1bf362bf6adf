/*
 * Encodes a screenshot in memory and writes it under a fresh name in a private folder.
 * save_capture settles the format first, then prepares the folder, removes old entries and creates
 * the file, so a failed encoding leaves the folder untouched. Failures travel back as Result
 * errors with a readable text, except in the clean-up, which must not stop a save.
 */
#include "capture/save.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"
#include "base/uuid.h"

namespace nolm::devaze {

namespace fs = std::filesystem;

namespace {

std::string failed(std::string_view what, const fs::path& path, int error) {
  return with_cause(std::string(what) + " " + path.string(), os_error_text(error));
}

// One level, 0700; an existing one must be this user's own folder.
Result<> private_folder(const fs::path& path) {
  // Creating first and inspecting only on EEXIST leaves no gap between a check and the creation.
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  const int error = errno;
  if (error != EEXIST) return std::unexpected(failed("could not create", path, error));
  struct stat st {};
  // lstat describes a link itself, so a link to a folder fails the S_ISDIR test.
  if (::lstat(path.c_str(), &st) != 0)
    return std::unexpected(failed("could not read", path, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(path.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return std::unexpected(path.string() + " is another user's");
  // The mask includes the setuid, setgid and sticky bits, so 02700 is reset just as 0755 is.
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
    return std::unexpected(failed("could not restrict", path, errno));
  return {};
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// write() may take only part of the data: of 10 bytes it may accept 6, and the next round offers
// the other 4. A result of 0 is reported as EIO, as retrying it could loop forever.
Result<> write_all(int fd, const std::vector<uint8_t>& bytes, const fs::path& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(failed("could not write", path, n < 0 ? errno : EIO));
    done += size_t(n);
  }
  return {};
}

}  // namespace

fs::path captures_folder(const fs::path& data_dir) { return data_dir / "nolm-devaze"; }

Result<> ensure_capture_folder(const fs::path& folder) {
  const fs::path parent = folder.parent_path();
  if (!parent.empty()) {
    struct stat st {};
    if (::lstat(parent.c_str(), &st) != 0) {
      // The data directory too, as the main program makes it.
      if (errno != ENOENT) return std::unexpected(failed("could not read", parent, errno));
      std::error_code ec;
      // The error is dropped because private_folder makes one level only, so its mkdir fails and
      // reports the problem.
      fs::create_directories(parent.parent_path(), ec);
      if (auto made = private_folder(parent); !made) return made;
    }
  }
  return private_folder(folder);
}

bool is_capture_name(std::string_view name) {
  constexpr std::string_view prefix = "Screenshot ";
  // The length must be 11 + 8 + 4 = 23, which also keeps the indexing below in range.
  if (name.size() != prefix.size() + 8 + 4 || !name.starts_with(prefix)) return false;
  for (size_t i = prefix.size(); i < prefix.size() + 8; ++i)
    if (!is_hex(name[i])) return false;
  const std::string_view ext = name.substr(prefix.size() + 8);
  return ext == ".png" || ext == ".jpg";
}

void clean_up_captures(const fs::path& folder, std::chrono::system_clock::time_point now) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  // On success the stream owns the descriptor and closedir closes it; on failure it must be closed
  // here.
  DIR* list = ::fdopendir(dir);
  if (!list) {
    ::close(dir);
    return;
  }
  const auto limit = now - kCaptureKeep;
  while (const dirent* entry = ::readdir(list)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The entry itself: a link is removed, never what it points to; a
    // folder is not removed as a file.
    struct stat st {};
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // Age alone decides, whatever the name; an entry exactly 7 days old stays.
    if (written < limit) ::unlinkat(dir, entry->d_name, 0);
  }
  ::closedir(list);
}

Result<fs::path> save_capture(const CaptureImage& image, const CaptureSave& how) {
  if (!how.encoders.png) return std::unexpected(std::string("no PNG encoder"));
  std::vector<uint8_t> bytes = TRY(how.encoders.png(image));
  std::string ext = "png";
  // A PNG of exactly the limit is still kept as PNG.
  if (bytes.size() > kCaptureSizeLimit) {
    if (image.width > kJpegSideLimit || image.height > kJpegSideLimit)
      return std::unexpected("the image is too large for JPEG: " + std::to_string(image.width) +
                             " × " + std::to_string(image.height) + " pixels");
    if (!how.encoders.jpeg) return std::unexpected(std::string("no JPEG encoder"));
    // Goes from the best quality down and stops at the first result that fits; the one at 30 is
    // used whatever its size.
    for (int quality : {85, 70, 50, 30}) {
      bytes = TRY(how.encoders.jpeg(image, quality));
      if (bytes.size() <= kCaptureSizeLimit) break;
    }
    ext = "jpg";
  }
  if (how.folder.empty()) return std::unexpected(std::string("no data directory"));
  TRY(ensure_capture_folder(how.folder));
  clean_up_captures(how.folder, how.now);
  const std::string name = "Screenshot " + to_string(new_uuid_v4()).substr(0, 8) + "." + ext;
  const fs::path path = how.folder / name;
  // O_EXCL makes a name that already exists an error, so no earlier capture is overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(failed("could not create", path, errno));
  auto written = write_all(fd, bytes, path);
  // A close error is reported only when the write succeeded, so the first error is kept.
  if (::close(fd) != 0 && written)
    written = std::unexpected(failed("could not write", path, errno));
  if (!written) return std::unexpected(written.error());
  return path;
}

}  // namespace nolm::devaze
