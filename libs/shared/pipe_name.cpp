// Kept apart from the endpoint: its lower-casing needs ICU, which the client
// (it links the endpoint) does not load.
#include <cstdint>

#include "base/unicode.h"
#include "shared/endpoint.h"

namespace nolm::shared {
namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

}  // namespace

std::string pipe_name(std::string_view endpoint) {
  if (endpoint.starts_with(kPipePrefix)) return std::string(endpoint);

  std::string text(endpoint);
  for (char& c : text)
    if (c == '/') c = '\\';
  text = to_lower_unicode(text);

  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kPipePrefix);
  out += "nolm-";
  for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(hash >> shift) & 0xF];
  return out;
}

}  // namespace nolm::shared
