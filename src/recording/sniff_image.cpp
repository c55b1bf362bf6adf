#include "recording/sniff_image.h"

#include <algorithm>
#include <fstream>

namespace nolm::recording {

std::optional<std::string_view> sniff_image(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  unsigned char head[8];
  in.read(reinterpret_cast<char*>(head), sizeof head);
  if (in.gcount() != sizeof head) return std::nullopt;
  static constexpr unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (std::equal(head, head + 8, kPng)) return "png";
  if (head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return "jpg";
  return std::nullopt;
}

}  // namespace nolm::recording
