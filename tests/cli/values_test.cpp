// The word readers the browser verbs share: tab ids and viewport sizes.

#include <gtest/gtest.h>

#include "cli/root.h"
#include "cli/values.h"

namespace nolm::cli {
namespace {

TEST(TabId, SignedDecimalWithin32Bits) {
  struct Case {
    std::string word;
    std::optional<int32_t> id;
  };
  for (const auto& c : std::vector<Case>{{"7", 7},
                                         {"+7", 7},
                                         {"-3", -3},
                                         {"-0", 0},
                                         {"2147483647", 2147483647},
                                         {"-2147483648", INT32_MIN},
                                         {"2147483648", std::nullopt},
                                         {"-2147483649", std::nullopt},
                                         {"99999999999999999999", std::nullopt},
                                         {"+", std::nullopt},
                                         {"-", std::nullopt},
                                         {"7x", std::nullopt},
                                         {"", std::nullopt},
                                         {" 7", std::nullopt},
                                         {"+-7", std::nullopt}}) {
    SCOPED_TRACE(c.word);
    auto id = parse_tab_id(c.word);
    if (c.id) {
      ASSERT_TRUE(id) << id.error();
      EXPECT_EQ(*id, *c.id);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error(), c.word + " is not a tab id; `nolm browser tab` lists them");
    }
  }
}

TEST(ViewportNumbers, WidthThenHeight) {
  std::deque<std::string> words{"+1280", "720"};
  EXPECT_EQ(next_viewport_number(words), 1280u);
  EXPECT_EQ(next_viewport_number(words), 720u);
  EXPECT_EQ(next_viewport_number(words).error(), "set viewport <width> <height>");
  for (const char* bad : {"4294967296", "+", "-1", "12px", ""}) {
    std::deque<std::string> one{bad};
    EXPECT_EQ(next_viewport_number(one).error(), "set viewport <width> <height>") << bad;
  }
  std::deque<std::string> max{"4294967295"};
  EXPECT_EQ(next_viewport_number(max), 4294967295u);
  std::deque<std::string> none;
  EXPECT_EQ(next_word(none, "press <key>").error(), "press <key>");
}

// What a completion script lists apart, at the end and without descriptions.
TEST(HiddenCommands, InTreeOrder) {
  EXPECT_EQ(hidden_subcommand_names(),
            (std::vector<std::string>{"upload", "new", "ls", "send", "setup", "serve", "service",
                                      "tunnel"}));
}

}  // namespace
}  // namespace nolm::cli
