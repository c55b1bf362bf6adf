#pragma once
// Media types by file extension and the Base64 of file bytes, shared by the
// file route, attachments and the file view.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"

namespace nolm::attachments {

namespace fs = std::filesystem;

// Pictures up to this size are inlined; larger ones are only named.
inline constexpr uint64_t kMaxImageBytes = 5242880;

// The extension of the last component, ASCII letters folded; empty when
// there is none (a leading dot names a hidden file, not an extension).
std::string lower_extension(const fs::path& path);
// png, jpg, jpeg, gif, webp, mp4, m4v, mov, webm; else "application/octet-stream".
std::string mime_type_for(const fs::path& path);
// "image/png", "image/jpeg", "image/gif" or "image/webp"; none for the rest.
std::optional<std::string> image_media_type(const fs::path& path);
// Standard alphabet with "=" padding.
using ::nolm::base64_decode;
using ::nolm::base64_encode;

}  // namespace nolm::attachments
