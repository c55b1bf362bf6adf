/*
 * Copies the pictures a tool call refers to into the session's attachments folder and points each
 * image record at its copy. archive_tool_images hands a data URL to archive_data_url, which
 * decodes and writes it, and a path to archive_file, which has keep_picture judge and copy the
 * file. The writing and copying run through runtime::spawn_blocking while the coroutine waits, so
 * their lambdas may borrow its locals. A record is changed only once its copy is in place, so an
 * early return leaves it as it was.
 */
#include "engine/tool_images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "base/log.h"
#include "base/os_error.h"
#include "base/uuid.h"
#include "recording/sniff_image.h"
#include "runtime/blocking.h"
#include "store/attachments_dir.h"
#include "store/durable_write.h"
#include "store/utilities.h"

namespace nolm::engine {

namespace fs = std::filesystem;

namespace {

// An exact, case-sensitive match: "image/jpeg" gives "jpg", while an unlisted or empty type is
// still kept, under "png".
std::string extension_for(std::string_view media_type) {
  if (media_type == "image/png") return "png";
  if (media_type == "image/jpeg") return "jpg";
  if (media_type == "image/gif") return "gif";
  if (media_type == "image/webp") return "webp";
  return "png";
}

// Whether `path` is `root` or lies below it, by whole components.
bool lies_within(const fs::path& path, const fs::path& root) {
  // The root is used up only when all its components matched, so "/work/app" holds
  // "/work/app/x.png" but not "/work/apple/x.png". An empty root would hold every path, so callers
  // rule that out first.
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

// Resolves links, which needs the path to exist. Callers must test for the empty result before
// giving it to lies_within as a root.
fs::path canonical_or_empty(const fs::path& path) {
  std::error_code ec;
  auto out = fs::canonical(path, ec);
  return ec ? fs::path() : out;
}

std::string new_file_name(std::string_view extension) {
  return to_string(new_uuid_v4()) + "." + std::string(extension);
}

// A file descriptor closed when it goes.
struct OpenFile {
  // Negative after a failed open; the destructor then closes nothing.
  int fd = -1;
  explicit OpenFile(int fd) : fd(fd) {}
  // A copy would close the same descriptor twice.
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Every byte of `from` (read from its start) written to `to`.
bool copy_bytes(int from, int to) {
  std::array<char, 65536> buffer;
  // The offset is kept here rather than in the descriptor, so earlier reads of the same file don't
  // shift where the copy starts.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(from, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!store::write_all_fd(to, std::string_view(buffer.data(), static_cast<size_t>(n))))
      return false;
    at += n;
  }
}

// The file is opened once, never through a link at its end, and the open
// file is what is judged (a regular file, by its real path inside one of
// the session's folders, a picture by its first bytes) and then copied, so
// nothing swapped in after the checks is read and nothing is copied before
// it is judged. None when it is already one of the session's attachments.
Result<std::optional<fs::path>> keep_picture(const fs::path& source, const fs::path& folder,
                                             const std::vector<fs::path>& session_folders) {
  // O_NOFOLLOW makes a link as the last component fail with ELOOP, and O_NONBLOCK keeps the open
  // from waiting for a writer when the path is a FIFO.
  OpenFile in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (in.fd < 0) {
    if (errno == ENOENT) return std::unexpected("could not find " + source.string());
    if (errno == ELOOP) return std::unexpected(source.string() + " is a link");
    return std::unexpected("could not open " + source.string() + ": " + os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(source.string() + " is not a picture");
  std::error_code ec;
  // The kernel's link for the open descriptor gives its resolved path, including links in the
  // folders on the way, which O_NOFOLLOW does not cover.
  const fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(in.fd), ec);
  if (ec) return std::unexpected("could not find " + source.string());
  const fs::path own = canonical_or_empty(folder);
  if (!own.empty() && lies_within(real, own)) return std::nullopt;
  bool inside = false;
  // Each folder is resolved too, since a real path can only be compared with another real path;
  // one that can't be resolved is skipped.
  for (const auto& root : session_folders) {
    const fs::path real_root = canonical_or_empty(root);
    inside = inside || (!real_root.empty() && lies_within(real, real_root));
  }
  if (!inside) return std::unexpected(source.string() + " lies outside the session's folders");

  char head[8];
  ssize_t got = 0;
  do {
    got = ::pread(in.fd, head, sizeof head, 0);
  } while (got < 0 && errno == EINTR);
  // A failed read hands over an empty view and a very short file a shorter one. The kind found
  // here also becomes the copy's extension, whatever the source was called.
  auto kind =
      recording::sniff_image_bytes(std::string_view(head, got > 0 ? static_cast<size_t>(got) : 0));
  if (!kind) return std::unexpected(source.string() + " is not a picture");

  // A crash mid-copy leaves it for the next start to remove.
  const fs::path staged = folder / store::picture_staged_name();
  bool copied = false;
  {
    // O_EXCL refuses a staged name that already exists. The block closes the descriptor before the
    // rename below.
    OpenFile out(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    copied = out.fd >= 0 && copy_bytes(in.fd, out.fd);
  }
  const fs::path target = folder / new_file_name(*kind);
  // Staged file and target share a folder, so the rename is a single step and the final name never
  // shows a half-written picture.
  if (copied) fs::rename(staged, target, ec);
  if (!copied || ec) {
    fs::remove(staged, ec);
    return std::unexpected("could not keep the copy of " + source.string());
  }
  return target;
}

// Needs image.url to be set. For "data:image/png;base64,AAAA" the comma is at 21, so the head is
// the 16 characters "image/png;base64", and cutting the last 7 leaves "image/png". A URL of
// another form, or one that doesn't decode, stays in the record.
asio::awaitable<void> archive_data_url(const std::string& session_id, records::ImageRef& image) {
  std::string_view url = *image.url;
  if (!url.starts_with("data:")) co_return;
  auto comma = url.find(',');
  if (comma == std::string_view::npos) co_return;
  std::string_view head = url.substr(5, comma - 5);
  if (!head.ends_with(";base64")) co_return;
  std::string media_type(head.substr(0, head.size() - 7));
  auto bytes = base64_decode(url.substr(comma + 1));
  if (!bytes) co_return;
  auto folder = co_await store::ensure_session_attachments_dir(session_id);
  if (!folder) co_return;
  const fs::path target = *folder / new_file_name(extension_for(media_type));
  auto write = [&target, &bytes]() -> Result<> {
    if (auto written = store::write_atomic_sync(target, *bytes); !written)
      return std::unexpected(with_cause("could not write " + target.string(), written.error()));
    return {};
  };
  auto written = co_await runtime::spawn_blocking(write);
  if (written && *written) {
    // The URL goes once the path is set, since archive_tool_images looks at the URL first.
    image.path = target.string();
    image.url.reset();
    co_return;
  }
  // The outer result tells whether the job ran and the inner one whether the write worked, so the
  // error is taken from whichever failed.
  log_line("tool image not archived: " + log_safe(written ? written->error() : written.error()));
}

asio::awaitable<void> archive_file(const std::string& session_id,
                                   const std::vector<fs::path>& session_folders,
                                   records::ImageRef& image) {
  auto folder = co_await store::ensure_session_attachments_dir(session_id);
  if (!folder) co_return;
  const fs::path source = *image.path;
  auto copy = [&]() { return keep_picture(source, *folder, session_folders); };
  auto copied = co_await runtime::spawn_blocking(copy);
  if (!copied) {
    log_line("tool image not archived: " + log_safe(copied.error()));
    co_return;
  }
  if (!*copied) {
    log_line("tool image not archived: " + log_safe(copied->error()));
    co_return;
  }
  // An empty optional means the file is already among the attachments, so its path stays.
  if (**copied) image.path = (**copied)->string();
}

}  // namespace

// Four characters make 24 bits, and each "=" drops one byte from the end: "TWE=" has the values
// 19, 22, 4 and one padding, giving the two bytes "Ma". Empty text gives an empty string, not
// none.
std::optional<std::string> base64_decode(std::string_view text) {
  static const std::array<int8_t, 256> kValues = [] {
    std::array<int8_t, 256> values{};
    values.fill(-1);
    const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < alphabet.size(); ++i) {
      // The cast keeps the index from going negative where char is signed.
      values[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    }
    return values;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    uint32_t n = 0;
    int padding = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // Padding counts only as the third or fourth character of the last group; elsewhere "=" has
      // no table value and is refused.
      if (c == '=' && last && j >= 2) {
        ++padding;
        n <<= 6;
        continue;
      }
      const int8_t value = kValues[static_cast<unsigned char>(c)];
      // A letter after padding, as in "TW=E", is refused as well.
      if (value < 0 || padding > 0) return std::nullopt;
      n = (n << 6) | static_cast<uint32_t>(value);
    }
    out += static_cast<char>((n >> 16) & 0xFF);
    if (padding < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (padding < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

// Works on one image at a time; with both a URL and a path set, only the URL is handled. The
// vector is held by reference, so it must stay alive and unresized until the coroutine ends.
asio::awaitable<void> archive_tool_images(std::string session_id,
                                          std::vector<fs::path> session_folders,
                                          std::vector<records::ImageRef>& images) {
  for (auto& image : images) {
    if (image.url) {
      co_await archive_data_url(session_id, image);
    } else if (image.path) {
      co_await archive_file(session_id, session_folders, image);
    }
  }
}

}  // namespace nolm::engine
