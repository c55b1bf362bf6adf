/*
 * Checks in one table that trimming takes Unicode white space off both ends, keeps the spaces
 * inside, and turns missing or blank text into no value.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace nolm::platform {
namespace {

TEST(TrimmedNonempty, KeepsOnlyTextWithContent) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"  \n \r\n ", std::nullopt},
      {"  a b ", "a b"},
      {"\u00A0\u2003name\u3000", "name"},
      {"\u3000\u2028", std::nullopt},
      {"\u200B", "\u200B"},  // zero-width space is not White_Space
  };
  for (const Case& c : cases) EXPECT_EQ(trimmed_nonempty(c.in), c.out) << c.in.value_or("<none>");
}

}  // namespace
}  // namespace nolm::platform
