#pragma once
// The 64-bit FNV-1a hash of a text as 16 lower-case hex digits: a short name
// for a path or an endpoint that every build and every program computes the
// same (std::hash makes no such promise).

#include <cstdint>
#include <string>
#include <string_view>

namespace nolm {

inline std::string fnv1a_hex(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, hash >>= 4) out[i] = kHex[hash & 0xF];
  return out;
}

}  // namespace nolm
