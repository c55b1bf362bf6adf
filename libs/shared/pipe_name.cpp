// Kept apart from the endpoint: its lower-casing needs ICU, which the client
// (it links the endpoint) does not load.

#include "base/fnv.h"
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

  return std::string(kPipePrefix) + "nolm-" + fnv1a_hex(text);
}

}  // namespace nolm::shared
