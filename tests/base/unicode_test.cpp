#include "base/unicode.h"

#include <gtest/gtest.h>

namespace nolm {
namespace {

TEST(Unicode, WhiteSpaceProperty) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  // Zero-width space and the byte-order mark look blank but are not White_Space.
  for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'\u180E', U'_', U'\0'}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(Unicode, TrimWhiteSpace) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {"  \n\r\n\t ", ""},
      {"  a b ", "a b"},
      {"abc", "abc"},
      {"\u00A0\u3000x y\u2029\u0085", "x y"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},
      {" \xff ", "\xff"},
      {"\xe2\x80", "\xe2\x80"},  // a cut sequence is kept, not taken for a space
      {" \u00e9 ", "\u00e9"},
      // Read from the back, ill-formed bytes before a space stay whole and
      // count as one character each, as they do read forward.
      {"a\xc2\u2028", "a\xc2"},
      {"a\x80\x80\x80\x80 ", "a\x80\x80\x80\x80"},
      {"\u2028\xe2\x80\u3000", "\xe2\x80"},
      {"x\U0001F600\u00A0", "x\U0001F600"},
      {"\u00A0\U0001F600", "\U0001F600"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(Unicode, LowerCasingIsFullUnicode) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"ABC", "abc"},
      {"A\\B", "a\\b"},
      {"\u00C0\u00C9\u00D6", "\u00E0\u00E9\u00F6"},
      {"\u0130", "i\u0307"},                                     // one character becomes two
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // final sigma
      {"\u0410\u0411", "\u0430\u0431"},
      {"\u1E9E", "\u00DF"},
      {"", ""},
      {"a\xffZ", "a\xffz"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_lower_unicode(c.in), c.out) << c.in;
}

TEST(Unicode, ValidUtf8) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\u00e9\u20ac\U0001F600", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\x80", false},              // lone continuation
      {"\xe2\x82", false},          // cut short
      {"a\xffz", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace nolm
