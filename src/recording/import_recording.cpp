/*
 * Files a picture or video in three steps: an empty file reserves the final name, the content is
 * copied or converted into a hidden part file beside it, and a rename puts that over the
 * reservation. What the source is gets decided by its leading bytes, with the extension also
 * required for an MP4. A failure after the reservation removes both files.
 */
#include "recording/import_recording.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/unicode.h"
#include "recording/sniff_image.h"

namespace nolm::recording {
namespace {

namespace fs = std::filesystem;

std::string os_error(int error) { return std::strerror(error); }

// Together with the process id this keeps the part names of simultaneous imports apart.
std::atomic<uint64_t> g_imports{0};

// An MP4 as it is: named so in any case, and an ISO media box at byte 4.
bool ready_mp4(const fs::path& source) {
  std::string ext = source.extension().string();
  if (ext.size() != 4) return false;
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext != ".mp4") return false;
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char head[8];
  ssize_t got = ::read(fd, head, sizeof head);
  ::close(fd);
  // A file shorter than 8 bytes fails here and counts as no ready MP4.
  return got == 8 && std::memcmp(head + 4, "ftyp", 4) == 0;
}

// canonical resolves links and dots, so two spellings of one folder compare equal. If either path
// cannot be resolved the answer is false, and the caller makes a copy.
bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  fs::path ca = fs::canonical(a, ea), cb = fs::canonical(b, eb);
  return !ea && !eb && ca == cb;
}

Result<void> copy_into(const fs::path& source, const fs::path& dest) {
  int in_fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in_fd < 0) return std::unexpected(os_error(errno));
  // O_NOFOLLOW makes the open fail if dest is a symbolic link, instead of writing through it.
  int out_fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out_fd < 0) {
    // Saved before the close, which may overwrite errno.
    int error = errno;
    ::close(in_fd);
    return std::unexpected(os_error(error));
  }
  Result<void> out;
  char buffer[1 << 16];
  for (;;) {
    ssize_t got = ::read(in_fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      out = std::unexpected(os_error(errno));
      break;
    }
    if (got == 0) break;
    // write may take less than it was given: of 65536 bytes read, a write of 40000 leaves 25536
    // for the next round, starting at offset 40000.
    for (ssize_t done = 0; done < got && out;) {
      ssize_t put = ::write(out_fd, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0)
        out = std::unexpected(os_error(errno));
      else
        done += put;
    }
    if (!out) break;
  }
  ::close(in_fd);
  // Some file systems report a failed write only at close, so this counts as a copy error, unless
  // an earlier error is already held.
  if (::close(out_fd) != 0 && out) out = std::unexpected(os_error(errno));
  return out;
}

}  // namespace

bool is_image(const fs::path& path) { return sniff_image(path).has_value(); }

Result<fs::path> import_recording(const fs::path& source, const fs::path& folder,
                                  const std::optional<std::string>& name,
                                  const RecordingLimits& where) {
  // What cannot be opened is reported as it is, not as a video to convert.
  if (int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC); fd < 0) {
    return std::unexpected(with_cause("could not read " + source.string(), os_error(errno)));
  } else {
    ::close(fd);
  }
  std::optional<std::string_view> image = sniff_image(source);
  const bool ready = !image && ready_mp4(source);
  const std::string ext = image ? std::string(*image) : "mp4";

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("could not create " + folder.string() + ": " + ec.message());

  // The source is returned untouched only when no name was asked for and its extension is exactly
  // the one it would be filed under. "clip.MP4" is a ready MP4 but fails this comparison, so it is
  // copied to a name ending in ".mp4". A bare file name has an empty parent path, which canonical
  // cannot resolve, hence ".".
  if (!name && (image || ready) && source.extension().string() == "." + ext &&
      same_folder(source.parent_path().empty() ? fs::path(".") : source.parent_path(), folder)) {
    return source;  // already in place
  }

  // Only letters, digits and single dashes survive the cleaning, so no name given from
  // outside can leave the folder or hide its file.
  std::string base;
  if (name) base = sanitize_media_name(*name);
  if (base.empty()) base = sanitize_media_name(utf8_lossy(source.stem().native()));
  if (base.empty()) base = image ? "screenshot" : "video";

  fs::path reserved;
  // O_EXCL tests and creates in one step, so two imports with the same base cannot take the same
  // name. With "demo.mp4" and "demo-2.mp4" present, the third try reserves "demo-3.mp4". Only
  // EEXIST moves on to the next number; other errors would repeat without end.
  for (uint64_t n = 1;; ++n) {
    fs::path candidate =
        folder / (n == 1 ? base + "." + ext : base + "-" + std::to_string(n) + "." + ext);
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      reserved = candidate;
      break;
    }
    if (errno != EEXIST) {
      return std::unexpected("could not create " + candidate.string() + ": " + os_error(errno));
    }
  }
  const uint64_t counter = g_imports.fetch_add(1);
  // For base "demo", process 12 and counter 0 this is ".demo.12-0.part.mp4". It lies in the same
  // folder as the reserved name, so the rename stays within one directory.
  const fs::path part = folder / ("." + base + "." + std::to_string(::getpid()) + "-" +
                                  std::to_string(counter) + ".part." + ext);

  Result<void> filled;
  if (image || ready) {
    filled = copy_into(source, part);
    if (!filled)
      filled = std::unexpected("could not copy " + source.string() + ": " + filled.error());
  } else if (auto ffmpeg = find_ffmpeg(where); !ffmpeg) {
    filled = std::unexpected(source.string() +
                             " is not an MP4. Converting it needs ffmpeg on this machine and there "
                             "is none: install ffmpeg (on a server, `nolm setup` offers it), or "
                             "send an H.264 MP4.");
  } else {
    // Absolute, so that no path reaches ffmpeg looking like an option.
    filled = convert_to_mp4(*ffmpeg, fs::absolute(source), fs::absolute(part), where.ffmpeg_limit);
  }
  if (filled && ::rename(part.c_str(), reserved.c_str()) != 0) {
    filled = std::unexpected("could not file " + reserved.string() + ": " + os_error(errno));
  }
  // The reservation has to go too, or an empty file would keep the name. Errors of the removals
  // land in ec and are ignored, so the caller gets the first cause.
  if (!filled) {
    fs::remove(part, ec);
    fs::remove(reserved, ec);
    return std::unexpected(filled.error());
  }
  return reserved;
}

}  // namespace nolm::recording
