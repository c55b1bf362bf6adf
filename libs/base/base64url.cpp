/*
 * Feeds bytes into a bit buffer and emits a character for every six bits held.
 */
#include "base/base64url.h"

namespace nolm {

std::string base64url_encode(std::string_view bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  int bits = 0;
  unsigned value = 0;
  for (unsigned char b : bytes) {
    value = (value << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(value >> bits) & 63];
    }
  }
  // Left-over bits are filled with zeros on the right: one byte leaves 2, shifted up by 4.
  if (bits > 0) out += kAlphabet[(value << (6 - bits)) & 63];
  return out;
}

}  // namespace nolm
