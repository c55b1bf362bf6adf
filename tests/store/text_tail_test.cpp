// The end of a long text, cut by characters.

#include "store/text_tail.h"

#include <gtest/gtest.h>

namespace nolm::store {
namespace {

// Checks that last_chars counts UTF-8 characters rather than bytes when it keeps the end of a
// text, with repeat building the inputs around the 4000-character limit.
std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(LastChars, CountsCharactersNotBytes) {
  EXPECT_EQ(last_chars("", 10), "");
  EXPECT_EQ(last_chars("abc", 0), "");
  EXPECT_EQ(last_chars("abc", 2), "bc");
  EXPECT_EQ(last_chars("abc", 3), "abc");
  EXPECT_EQ(last_chars("abc", 4000), "abc");
  // The last two bytes encode one character, so a count of 1 returns both.
  EXPECT_EQ(last_chars("caf\xc3\xa9", 1), "\xc3\xa9");

  const std::string x3999 = repeat("x", 3999), x4000 = repeat("x", 4000);
  EXPECT_EQ(last_chars(x3999, 4000), x3999);
  EXPECT_EQ(last_chars(x4000, 4000), x4000);
  EXPECT_EQ(last_chars("y" + x4000, 4000), x4000);

  // Four-byte characters stay whole: 4000 of them, 16000 bytes.
  const std::string emoji = "\xf0\x9f\x98\x80";
  // 4003 characters go in; "ab" and one emoji are cut.
  std::string tail = last_chars("ab" + repeat(emoji, 4001), 4000);
  EXPECT_EQ(tail, repeat(emoji, 4000));
  EXPECT_EQ(last_chars("a" + emoji + "\xe2\x82\xac", 2), emoji + "\xe2\x82\xac");
}

}  // namespace
}  // namespace nolm::store
