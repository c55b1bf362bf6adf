#pragma once
// Recognising a picture from its first bytes.

#include <filesystem>
#include <optional>
#include <string_view>

namespace nolm::recording {

// "png" for the PNG signature, "jpg" for a JPEG start (FF D8 FF); none for
// anything else, a file that cannot be opened, or one shorter than 8 bytes.
std::optional<std::string_view> sniff_image(const std::filesystem::path& path);
// The same judgement of a file's first bytes.
std::optional<std::string_view> sniff_image_bytes(std::string_view head);

}  // namespace nolm::recording
