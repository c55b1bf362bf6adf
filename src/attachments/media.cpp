/*
 * Derives media types from a path's extension alone, without opening the file; lower_extension
 * feeds both lookups, and mime_type_for asks image_media_type first so that the picture types are
 * listed once.
 */
#include "attachments/media.h"

namespace nolm::attachments {

std::string lower_extension(const fs::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  // The last dot decides: "a.tar.gz" gives "gz", ".png" gives nothing because its dot is at 0, and
  // "a." gives an empty extension.
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

std::string mime_type_for(const fs::path& path) {
  if (auto image = image_media_type(path)) return *image;
  std::string ext = lower_extension(path);
  if (ext == "mp4" || ext == "m4v") return "video/mp4";
  if (ext == "mov") return "video/quicktime";
  if (ext == "webm") return "video/webm";
  return "application/octet-stream";
}

std::optional<std::string> image_media_type(const fs::path& path) {
  std::string ext = lower_extension(path);
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  return std::nullopt;
}

}  // namespace nolm::attachments
