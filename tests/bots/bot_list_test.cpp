/*
 * Pins how the bot list is read from bots.json: what counts as empty, what fails to parse, which
 * keys survive, and which bot a folder belongs to. The fixture tests put their own bots in place,
 * as raw JSON or through save, and then drive the coroutine under test to its end with run. The
 * role line is first checked on plain strings, then inside the roster, which gives one such line
 * for each bot but the one asking.
 */
#include "bots/bot_list.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "bots/bot_roster.h"
#include "bots_support.h"

namespace nolm::bots {
namespace {

using testing::run;

class BotListTest : public testing::BotsTest {};

TEST_F(BotListTest, MissingOrBlankFileIsNoBots) {
  auto none = run(read_bots_file());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  write_bots_json(" \n\t\n");
  auto blank = run(read_bots_file());
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
}

TEST_F(BotListTest, MalformedFilesFailWithThePath) {
  const std::string path = (home() / "bots.json").string();
  for (std::string_view text : {
           R"({"id":"a"})",                           // an object, not a list
           R"([{"id":"a","name":"A","path":"/b"}])",  // no created
           R"([{"id":"a","id":"b","name":"A","path":"/b","created":"t"}])",  // key twice
           R"([["a","A","/b","t"]])",                                        // a record as an array
       }) {
    write_bots_json(text);
    auto read = run(read_bots_file());
    ASSERT_FALSE(read) << text;
    // Only the start is compared, since the words after it are the parser's own account of the
    // fault.
    EXPECT_TRUE(read.error().starts_with("could not parse " + path + ": ")) << read.error();
  }
}

TEST_F(BotListTest, RecordsKeepTheirFieldsAndDropUnknownKeys) {
  write_bots_json(R"([{"id":"a","name":"Ada","path":"/bots/a","created":"2026-01-02T03:04:05+00:00",
    "avatar":{"shape":"nub","hue":200},"greeting":[],"order":-1,"extra":true,"welcome":null}])");
  auto read = run(read_bots_file());
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 1u);
  const Bot& bot = read->front();
  EXPECT_EQ(bot.avatar, (BotAvatar{.shape = "nub", .hue = 200}));
  EXPECT_EQ(bot.welcome, std::nullopt);
  // Written back, the empty greeting, the null welcome and the unknown key are gone, and the hue
  // 200 comes out as 200.0.
  EXPECT_EQ(json::to_string(bot),
            R"({"id":"a","name":"Ada","path":"/bots/a","created":"2026-01-02T03:04:05+00:00",)"
            R"("avatar":{"shape":"nub","hue":200.0},"order":-1})");
  // JSON has no number for NaN or infinity, so both are written as null.
  for (double hue : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(json::to_string(BotAvatar{.shape = "sun", .hue = hue}),
              R"({"shape":"sun","hue":null})");
  }
}

TEST_F(BotListTest, BotForPathTakesTheFirstBotOfTheFolder) {
  Bot first = make_bot("a", "First");
  Bot twin = first;
  twin.id = "b";
  twin.name = "Twin";
  save({first, twin});
  // A closing slash still matches, while a closing backslash below names another folder.
  auto found = run(bot_for_path(first.path + "/"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "a");
  EXPECT_FALSE(run(bot_for_path(first.path + "\\")));
  EXPECT_FALSE(run(bot_for_path((home() / "bots").string())));
  write_bots_json("{");
  EXPECT_FALSE(run(bot_for_path(first.path)));  // an unreadable list is no bot
}

TEST(RoleLine, TakesTheFirstLineWithWords) {
  // The limit is 160 characters, not bytes: 159 y's and two é's are 161 characters, so one é stays
  // before the ellipsis, while exactly 160 y's are not cut.
  const std::string long_line(200, 'x');
  struct Case {
    std::string text;
    std::optional<std::string> role;
  } cases[] = {
      {"", std::nullopt},
      {"#\n  * - > \t\n\n", std::nullopt},
      {"# Keeps the books\nmore", "Keeps the books"},
      {"\n\n> - **bold** start  \r\n", "bold** start"},
      {long_line, std::string(160, 'x') + "…"},
      {std::string(160, 'y'), std::string(160, 'y')},
      {std::string(159, 'y') + "éé", std::string(159, 'y') + "é…"},
  };
  for (const auto& c : cases) EXPECT_EQ(role_line(c.text), c.role) << c.text;
}

TEST_F(BotListTest, RosterListsTheOtherBotsInFileOrder) {
  Bot a = make_bot("a", "Ada", "# Keeps the books\n");
  Bot b = make_bot("b", "Bea");
  Bot c = make_bot("c", "Cy", "#\n\n- Plans trips");
  EXPECT_EQ(
      run(bot_roster({a, b, c}, b)),
      "The other bots, each with its role:\n\n- \"Ada\": Keeps the books\n- \"Cy\": Plans trips");
  EXPECT_EQ(
      run(bot_roster({a, b, c}, a)),
      "The other bots, each with its role:\n\n- \"Bea\": no role written yet\n- \"Cy\": Plans "
      "trips");
  // A bot alone in the list gets a sentence of its own in place of a heading with nothing below
  // it.
  EXPECT_EQ(run(bot_roster({b}, b)), "There are no other bots yet.");
}

}  // namespace
}  // namespace nolm::bots
