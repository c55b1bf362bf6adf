#pragma once
// The relay link's control messages: one JSON object a WebSocket text
// message, tagged by "type". One record serves reading and writing: written
// compact with "type" first, read strictly (a key twice or a number out of
// range refuses the whole text, other keys are skipped, a "type" nobody
// knows reads as Unknown so either side can add kinds).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nolm::relay {

// The largest text or binary message the link accepts; a relay cannot make
// this side buffer more than that for one message.
inline constexpr size_t kMaxMessageBytes = 1 << 20;

struct Challenge {
  uint32_t protocol = 0;
  std::string nonce;
};
struct Attach {
  uint32_t protocol = 0;
  std::string key;
  std::string signature;
  std::string version;
};
struct Attached {
  std::string id;
  std::string hostname;
  uint16_t port = 0;
  std::string instance;
};
struct AttachError {
  std::string code;
  std::string message;
};
struct Open {
  uint32_t conn = 0;
  std::string peer;
  std::string sni;
};
struct Window {
  uint32_t conn = 0;
  uint32_t bytes = 0;
};
struct End {
  uint32_t conn = 0;
};
struct Reset {
  uint32_t conn = 0;
  std::string reason;
};
struct Certify {
  std::string csr;
};
struct Certificate {
  std::string chain;
};
struct CertificateError {
  std::string reason;
};
struct Drain {
  std::string reason;
};
struct Unknown {};

using Control = std::variant<Challenge, Attach, Attached, AttachError, Open, Window, End, Reset,
                             Certify, Certificate, CertificateError, Drain, Unknown>;

// Compact JSON, "type" first, then the fields in their wire order.
std::string encode_control(const Control& message);
// The same text, as the relay connection sends it in a Text message.
std::string control_to_text(const Control& message);

// The message a text holds, or nothing when it is not one readable object
// (or is larger than kMaxMessageBytes).
std::optional<Control> decode_control(std::string_view text);

}  // namespace nolm::relay
