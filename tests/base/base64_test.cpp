// Standard Base64 both ways.

#include "base/base64.h"

#include <gtest/gtest.h>

namespace nolm {
namespace {

TEST(Base64, DecodesWhatItEncodesAndNamesWhatIsWrong) {
  // Lengths 0 to 4 cover no padding, two signs and one. The explicit 5 keeps the zero byte inside
  // the last string.
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("foob"), std::string("\xff\x00\x89PNG", 5)}) {
    auto back = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_EQ(base64_decode("Zm9vYg==").value(), "foob");
  // The number is the refused character's own code: 42 is the asterisk, 61 the equals sign.
  // Padding counts as wrong unless it ends the last group of four.
  struct Bad {
    std::string text, error;
  } bad[] = {
      {"Zm9", "invalid length 3"},
      {"Zm9*", "invalid byte 42 at offset 3"},
      {"Zg==Zg==", "invalid byte 61 at offset 2"},
      {"Z===", "invalid byte 61 at offset 1"},
      {"Zm=v", "invalid byte 61 at offset 2"},
  };
  for (const auto& b : bad) EXPECT_EQ(base64_decode(b.text).error(), b.error) << b.text;
}

}  // namespace
}  // namespace nolm
