/*
 * Tells the media type of a file from its name and prepares the place where a new upload is
 * stored. upload_path ties the pieces together: it checks the name first, then finds the uploads
 * folder, and in one blocking job prunes old entries and creates a fresh folder. The caller gets a
 * path inside that folder; the file itself is not created here.
 */
#include "server/attachments.h"

#include <system_error>
#include <vector>

#include "base/uuid.h"
#include "runtime/blocking.h"
#include "store/data_dir.h"

namespace nolm::server {
namespace {

// 604800 seconds are 7 days. The comparison in prune_uploads is strict, so an entry exactly that
// old stays.
constexpr auto kUploadLifetime = std::chrono::seconds(604800);

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::string content_type_for(const fs::path& path) {
  std::string name = path.filename().string();
  // The last dot decides: "clip.tar.MP4" gives "MP4", folded to "mp4". A name that ends in a dot
  // has an empty extension and falls through to the default type.
  auto dot = name.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  std::string ext = lower_ascii(name.substr(dot + 1));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "mp4" || ext == "m4v") return "video/mp4";
  if (ext == "mov") return "video/quicktime";
  if (ext == "webm") return "video/webm";
  return "application/octet-stream";
}

std::optional<std::string> upload_file_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string_view last;
  // Empty parts and "." are skipped, while ".." is remembered like a name and not resolved:
  // "a/b/.." ends with ".." and is refused rather than read as "a".
  while (!name.empty()) {
    auto slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (last.empty() || last == "..") return std::nullopt;
  return std::string(last);
}

asio::awaitable<Result<fs::path>> uploads_dir() {
  auto dir = co_await store::resolve_data_dir();
  if (!dir) co_return std::unexpected(dir.error());
  co_return *dir / "attachments" / "uploads";
}

void prune_uploads(const fs::path& dir, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  if (ec) return;
  // Paths are gathered first and removed after the walk, so the directory does not change under
  // its own iterator.
  std::vector<fs::path> stale;
  for (const auto& entry : entries) {
    auto modified = fs::last_write_time(entry.path(), ec);
    // An entry whose time cannot be read is passed over, and the walk goes on with the next.
    if (ec) continue;
    auto at = std::chrono::file_clock::to_sys(modified);
    if (at > now) continue;
    if (now - at > kUploadLifetime) stale.push_back(entry.path());
  }
  for (const auto& path : stale) fs::remove_all(path, ec);
}

asio::awaitable<Result<fs::path>> upload_path(std::string name) {
  auto file_name = upload_file_name(name);
  if (!file_name) co_return std::unexpected("not a file name");
  auto uploads = co_await uploads_dir();
  if (!uploads) co_return uploads;
  // With a folder of its own, an upload does not overwrite an earlier one of the same file name.
  fs::path folder = *uploads / to_string(new_uuid_v7());
  // The job borrows `uploads` and `folder` from this coroutine, so both must stay in place until
  // the awaited job is done.
  auto job = [&uploads, &folder]() -> Result<> {
    prune_uploads(*uploads);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(with_cause("could not create " + folder.string(), ec.message()));
    return {};
  };
  auto made = co_await runtime::spawn_blocking(std::move(job));
  // Two layers of failure: the outer result tells whether the job ran, the inner one whether the
  // folder was made.
  if (!made) co_return std::unexpected(made.error());
  if (!*made) co_return std::unexpected(made->error());
  co_return folder / *file_name;
}

}  // namespace nolm::server
