// The word readers the browser verbs share: tab ids and viewport sizes.

#include <gtest/gtest.h>

#include "cli/root.h"
#include "cli/values.h"

namespace nolm::cli {
namespace {

// parse_tab_id takes a whole word with at most one sign in front and no blanks. Both ends of the
// 32-bit range are tried with their neighbours: 2147483647 is an id, 2147483648 is not. The value
// of twenty nines doesn't fit 64 bits either, so reading into a wider type first wouldn't be
// enough to refuse it.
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
    // The ASSERTs come first because a result holds either a value or an error, and reading the
    // wrong one is not allowed.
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
  // Each call takes one word off the front, so the same function yields the width and then the
  // height. The third call finds no words left and gets the usage text.
  EXPECT_EQ(next_viewport_number(words), 1280u);
  EXPECT_EQ(next_viewport_number(words), 720u);
  EXPECT_EQ(next_viewport_number(words).error(), "set viewport <width> <height>");
  // A bad word has the same error as a missing one. 4294967296 is one more than 32 unsigned bits
  // hold, and "-1" is refused though "+1280" passes.
  for (const char* bad : {"4294967296", "+", "-1", "12px", ""}) {
    std::deque<std::string> one{bad};
    EXPECT_EQ(next_viewport_number(one).error(), "set viewport <width> <height>") << bad;
  }
  std::deque<std::string> max{"4294967295"};
  EXPECT_EQ(next_viewport_number(max), 4294967295u);
  std::deque<std::string> none;
  // next_word has no text of its own: the usage passed in comes back as the error when the words
  // run out.
  EXPECT_EQ(next_word(none, "press <key>").error(), "press <key>");
}

// What a completion script lists apart, at the end and without descriptions.
TEST(HiddenCommands, InTreeOrder) {
  // Whole vectors are compared, so hiding, showing or moving a subcommand has to be followed here.
  EXPECT_EQ(hidden_subcommand_names(),
            (std::vector<std::string>{"upload", "new", "ls", "send", "setup", "serve", "service",
                                      "tunnel"}));
}

}  // namespace
}  // namespace nolm::cli

namespace nolm::cli {
namespace {

// Only the shape counts: 36 characters with hyphens at offsets 8, 13, 18 and 23 and hex digits of
// either case elsewhere. The all-zero id passes, so no version is checked.
TEST(SessionIdShape, FiveHexGroupsOf8_4_4_4_12) {
  for (const char* yes :
       {"0190a4c2-7b1e-7c3d-9e4f-1a2b3c4d5e6f", "0190A4C2-7B1E-7C3D-9E4F-1A2B3C4D5E6F",
        "00000000-0000-0000-0000-000000000000"})
    EXPECT_TRUE(has_session_id_shape(yes)) << yes;
  for (const char* no : {"0190a4c2-7b1e-7c3d-9e4f-1a2b3c4d5e6g",   // a g
                         "0190a4c27-b1e-7c3d-9e4f-1a2b3c4d5e6f",   // a hyphen one late
                         "0190a4c2-7b1e-7c3d-9e4f-1a2b3c4d5e6",    // 35
                         "0190a4c2-7b1e-7c3d-9e4f-1a2b3c4d5e6fa",  // 37
                         "0190a4c2-7b1e-7c3d-9e4f_1a2b3c4d5e6f",
                         "0190a4c2x7b1e-7c3d-9e4f-1a2b3c4d5e6f", "NOL-53", ""})
    EXPECT_FALSE(has_session_id_shape(no)) << no;
}

TEST(FirstLine, TrimmedAndCutAtTheFirstBreak) {
  // The ends of the whole text are trimmed before it is cut at the first line break. That is why
  // the blank after "it" stays: it is inside the text when the trimming happens.
  EXPECT_EQ(first_line("\n \r\n  Fix it \r\nthen more"), "Fix it ");
  EXPECT_EQ(first_line("one\ntwo"), "one");
  // Trimming covers Unicode blanks too, here a no-break space and an em space.
  EXPECT_EQ(first_line("\u00a0 spaced\u2003"), "spaced");
  EXPECT_EQ(first_line(" \t\n "), "");
  EXPECT_EQ(first_line(""), "");
}

}  // namespace
}  // namespace nolm::cli
