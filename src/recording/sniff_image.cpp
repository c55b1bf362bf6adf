/*
 * Judges a picture by its leading bytes; the path version reads up to eight of them and leaves the
 * decision to the byte version.
 */
#include "recording/sniff_image.h"

#include <algorithm>
#include <fstream>

namespace nolm::recording {

std::optional<std::string_view> sniff_image_bytes(std::string_view bytes) {
  if (bytes.size() < 8) return std::nullopt;
  const auto* head = reinterpret_cast<const unsigned char*>(bytes.data());
  static constexpr unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (std::equal(head, head + 8, kPng)) return "png";
  if (head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return "jpg";
  return std::nullopt;
}

std::optional<std::string_view> sniff_image(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  char head[8];
  in.read(head, sizeof head);
  // gcount() holds the number actually read, so a 5-byte file gives a 5-byte view, which the size
  // check refuses.
  return sniff_image_bytes(std::string_view(head, static_cast<size_t>(in.gcount())));
}

}  // namespace nolm::recording
