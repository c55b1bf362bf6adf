#include "base/visible_text.h"

#include <gtest/gtest.h>

namespace nolm {
namespace {

TEST(VisibleText, WhiteSpaceAndFormatCharactersAreNotVisible) {
  struct Case {
    std::string text;
    bool visible;
  } cases[] = {
      {"", false},
      {" \t\n\r", false},
      {"\u200B", false},              // zero width space, a format character
      {"\u00A0\uFEFF\u2060", false},  // no-break space, BOM, word joiner
      {"\u3000\u2028", false},        // ideographic space, line separator
      {".", true},
      {"\x1C", true},  // a control character that is no white space
      {"  \u200Bx", true},
      {"\U0001F44D", true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_visible_text(c.text), c.visible) << c.text;
}

}  // namespace
}  // namespace nolm
