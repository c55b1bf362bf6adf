#include "relay/frames.h"

namespace nolm::relay {

std::string encode_data_frame(uint32_t conn, std::span<const char> payload) {
  std::string out;
  out.reserve(4 + payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((conn >> shift) & 0xff);
  out.append(payload.data(), payload.size());
  return out;
}

std::optional<DataFrame> decode_data_frame(std::string_view frame) {
  if (frame.size() < 4) return std::nullopt;
  uint32_t conn = 0;
  for (int i = 0; i < 4; ++i) conn = (conn << 8) | static_cast<unsigned char>(frame[i]);
  return DataFrame{conn, frame.substr(4)};
}

std::string attach_message(std::string_view nonce) {
  std::string out(kAttachLabel);
  out += '\0';
  out += nonce;
  return out;
}

}  // namespace nolm::relay
