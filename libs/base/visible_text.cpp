#include "base/visible_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace nolm {

bool has_visible_text(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // An ill-formed byte is no white space, so it counts as shown.
    if (c < 0) return true;
    if (!u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) && u_charType(c) != U_FORMAT_CHAR) return true;
  }
  return false;
}

}  // namespace nolm
