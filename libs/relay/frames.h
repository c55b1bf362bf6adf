#pragma once
// The small codecs of the relay link: data frames (a 4-byte big-endian
// stream number, then the payload) and the text the attach signs.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nolm::relay {

// Shared with the relay service.
inline constexpr std::string_view kAttachLabel = "nolm-relay-attach";
// The most payload this side puts in one data frame.
inline constexpr size_t kMaxFramePayload = 32768;

// The 4 bytes ahead of a data frame's payload: a writer sends them and the
// payload as one message from two buffers, never copying the payload.
std::array<char, 4> data_frame_header(uint32_t conn);
// The whole frame in one buffer: the header, then the payload.
std::string encode_data_frame(uint32_t conn, std::string_view payload);

struct DataFrame {
  uint32_t conn = 0;
  std::string_view payload;  // points into the frame
};
// Nothing for a frame shorter than 4 bytes.
std::optional<DataFrame> decode_data_frame(std::string_view frame);

// The label, one zero byte, then the nonce exactly as received.
std::string attach_message(std::string_view nonce);

}  // namespace nolm::relay
