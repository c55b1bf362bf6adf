// Writes the ranges of characters above U+007F that a debug string shows as
// \u{..}, as read from the ICU the build links: what is not printable
// (separators other than the space, controls, format characters, surrogates,
// private use, unassigned). Combining marks are printed as they are.
// One "{first, last}," line a range, in order.
#include <unicode/uchar.h>

#include <cstdio>

namespace {

bool escaped(UChar32 c) {
  switch (u_charType(c)) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return true;
    default:
      return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  std::fprintf(out, "// Made at build time from ICU %s; do not edit.\n", U_ICU_VERSION);
  UChar32 first = -1;
  for (UChar32 c = 0x80; c <= 0x110000; ++c) {
    const bool in = c <= 0x10FFFF && escaped(c);
    if (in && first < 0) first = c;
    if (!in && first >= 0) {
      std::fprintf(out, "{0x%X, 0x%X},\n", static_cast<unsigned>(first),
                   static_cast<unsigned>(c - 1));
      first = -1;
    }
  }
  return std::fclose(out) == 0 ? 0 : 1;
}
