// Lower-casing on its own: the only helper of base/unicode.h that needs ICU,
// so programs that never lower-case text (the command-line client) do not
// load it.
#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include <algorithm>

#include "base/unicode.h"

namespace nolm {

std::string to_lower_unicode(std::string_view text) {
  // ASCII lower-cases the same without ICU.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

}  // namespace nolm
