/*
 * Packs and unpacks the relay link's data frames, and builds the message an attach signs.
 */
#include "relay/frames.h"

namespace nolm::relay {

std::array<char, 4> data_frame_header(uint32_t conn) {
  std::array<char, 4> out;
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((conn >> (24 - 8 * i)) & 0xff);
  return out;
}

std::string encode_data_frame(uint32_t conn, std::string_view payload) {
  const auto header = data_frame_header(conn);
  std::string out;
  out.reserve(header.size() + payload.size());
  out.append(header.data(), header.size());
  out.append(payload);
  return out;
}

std::optional<DataFrame> decode_data_frame(std::string_view frame) {
  if (frame.size() < 4) return std::nullopt;
  uint32_t conn = 0;
  // The cast to unsigned char keeps a byte such as 0xff from sign-extending over the bits already
  // shifted in; bytes 00 00 01 02 give 258.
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
