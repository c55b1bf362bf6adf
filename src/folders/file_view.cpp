/*
 * Turns a path into something the file browser can show, or a short refusal. view_file first
 * confines the path to the served folders; view_confined then lists a folder, or hands anything
 * else to one blocking step that tries video, picture and text in that order.
 */
#include "folders/file_view.h"

#include <sys/stat.h>

#include "attachments/media.h"
#include "base/unicode.h"
#include "folders/capped_read.h"
#include "folders/served_roots.h"
#include "runtime/blocking.h"

namespace nolm::folders {

bool is_video_path(const fs::path& path) {
  std::string ext = attachments::lower_extension(path);
  return ext == "webm" || ext == "mp4" || ext == "m4v" || ext == "mov";
}

namespace {

// Everything but a folder: steps on the blocking pool. A picture's type
// comes from the name as given, the rest from the resolved file.
Result<FileView> view_file_blocking(const fs::path& path, const fs::path& given) {
  if (is_video_path(path)) {
    // Asked for its error only: a video is not read here and has no size limit.
    auto size = regular_file_size(path);
    if (!size) return std::unexpected(size.error());
    return view::Video{utf8_lossy(path.native())};
  }
  std::optional<std::string> image = view_image_type(given);
  uint64_t limit = image ? kImageLimit : kTextLimit;
  auto bytes = read_file_capped(path, limit);
  if (!bytes) {
    // A large binary is reported as not text rather than as too large; pictures keep the size
    // message.
    if (bytes.error().kind == ReadFailureKind::too_large && !image && looks_binary(path)) {
      return std::unexpected(kNotText);
    }
    return std::unexpected(bytes.error());
  }
  if (image) return view::Image{"data:" + *image + ";base64," + attachments::base64_encode(*bytes)};
  // Catches what the size check lets through, so Text holds only valid UTF-8.
  if (!is_valid_utf8(*bytes)) return std::unexpected(kNotText);
  return view::Text{std::move(*bytes)};
}

}  // namespace

std::optional<std::string> view_image_type(const fs::path& path) {
  if (attachments::lower_extension(path) == "svg") return "image/svg+xml";
  return attachments::image_media_type(path);
}

asio::awaitable<Result<FileView>> view_confined(fs::path path, fs::path given) {
  if (given.empty()) given = path;
  // Only a folder itself is listed: a link to one is refused as not a file.
  auto is_dir = [&given] {
    // lstat on the name as given, because the resolved path no longer shows that it was a link.
    struct stat st {};
    return ::lstat(given.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  auto dir = co_await runtime::spawn_blocking(std::move(is_dir));
  if (dir && *dir) {
    auto entries_or = co_await list_folder(path, path, std::string());
    auto entries = CO_TRY(std::move(entries_or));
    co_return view::Dir{std::move(entries)};
  }
  // Capturing by reference works because the coroutine's frame holds both paths until the awaited
  // job is done.
  auto job = [&path, &given] { return view_file_blocking(path, given); };
  auto viewed_or = co_await runtime::spawn_blocking(std::move(job));
  auto viewed = CO_TRY(std::move(viewed_or));
  co_return std::move(viewed);
}

asio::awaitable<Result<FileView>> view_file(std::string path) {
  fs::path given(path);
  auto confined_or = co_await confine(std::move(path));
  auto confined = CO_TRY(std::move(confined_or));
  co_return co_await view_confined(std::move(confined), std::move(given));
}

}  // namespace nolm::folders
