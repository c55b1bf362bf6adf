/*
 * Makes random token texts, hashes them for keeping and compares secrets. The hexadecimal and PKCE
 * forms both start from digest_of and differ only in how they write the 32 bytes.
 */
#include "mcp/auth/tokens.h"

#include <openssl/sha.h>

#include <array>

#include "base/uuid.h"

namespace nolm::mcp::auth {
namespace {

std::array<unsigned char, SHA256_DIGEST_LENGTH> digest_of(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

}  // namespace

std::string sha256_hex(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char byte : digest_of(text)) {
    // High half first: byte 0xAF becomes "af".
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

std::string pkce_s256(std::string_view verifier) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  auto digest = digest_of(verifier);
  std::string out;
  std::size_t i = 0;
  // Ten rounds turn 30 bytes into 40 characters; the tail below brings the text to 43.
  for (; i + 3 <= digest.size(); i += 3) {
    // Three bytes form 24 bits, cut into four groups of six: 77, 97, 110 become "TWFu".
    unsigned v = digest[i] << 16 | digest[i + 1] << 8 | digest[i + 2];
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // 32 bytes leave two: three characters, no padding.
  unsigned v = digest[i] << 16 | digest[i + 1] << 8;
  out += kAlphabet[v >> 18 & 63];
  out += kAlphabet[v >> 12 & 63];
  // Four bits of the digest are left here, followed by two zero bits.
  out += kAlphabet[v >> 6 & 63];
  return out;
}

// Adds 72 characters to the prefix, 36 for each UUID.
std::string random_token_text(std::string_view prefix) {
  std::string out(prefix);
  out += to_string(new_uuid_v4());
  out += to_string(new_uuid_v4());
  return out;
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // A differing bit stays set in `diff` to the end: "ab" against "ac" leaves 1.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace nolm::mcp::auth
