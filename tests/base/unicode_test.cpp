#include "base/unicode.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <string>
#include <utility>
#include <vector>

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

// The property is a table of our own: it must be ICU's, every code point.
TEST(Unicode, WhiteSpaceIsIcusWhiteSpaceEverywhere) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (is_white_space(c) != static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c)))) {
      FAIL() << std::hex << "U+" << static_cast<unsigned>(c);
    }
  }
}

TEST(Unicode, LossyTextReplacesAsIcuDoes) {
  auto icu = [](std::string_view bytes) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
        .toUTF8String(out);
    return out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain", "plain"},
      {"a\xc3\xa9z", "a\xc3\xa9z"},
      {"a\xc3z", "a" + r + "z"},
      {"\xe2\x82", r},  // cut short: one for the whole start
      {"\xe2\x82x", r + "x"},
      {"\xf0\x9f\x98", r},
      {"\xc0\xaf", r + r},          // overlong: neither byte starts a character
      {"\xed\xa0\x80", r + r + r},  // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},
      {"\x80\x80", r + r},
      {"\xff\n\xfe", r + "\n" + r},
      {"\xf0\x9f\x91\x8d!", "\U0001F44D!"},
  };
  for (const auto& [bytes, lossy] : cases) {
    EXPECT_EQ(utf8_lossy(bytes), lossy) << bytes;
    EXPECT_EQ(utf8_lossy(bytes), icu(bytes)) << bytes;
  }
  // Every two-byte string of the bytes that start, continue or break a sequence.
  const unsigned char bytes[] = {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf,
                                 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xec, 0xed, 0xee,
                                 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
  for (unsigned char a : bytes) {
    for (unsigned char b : bytes) {
      for (unsigned char c : bytes) {
        const std::string text = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                                  '\x80'};
        ASSERT_EQ(utf8_lossy(text), icu(text)) << std::hex << +a << " " << +b << " " << +c;
      }
    }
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
      // Long ASCII runs are checked many bytes at a time: a bad byte at
      // either end of such a block, inside it, or after it, and a good
      // character between two blocks.
      {"\xff"
       "123456789abcdef0123456789abcdef0123",
       false},
      {"0123456789abcdef\xff"
       "123456789abcdef0123",
       false},
      {"0123456789abcdef0123456789abcde\xff"
       "0123456789abcdef",
       false},
      {"0123456789abcdef0123456789abcdef0123456789\xff", false},
      {"0123456789abcdef0123456789abcdef\u00e9"
       "0123456789abcdef0123456789abcdef",
       true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace nolm
