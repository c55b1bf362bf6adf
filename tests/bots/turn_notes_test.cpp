// What the bots keep for a session's next turn: opening notes,
// learning notes.

#include <gtest/gtest.h>

#include "bots/chat_opening.h"
#include "bots/handoffs.h"
#include "bots/learn/turn_facts.h"
#include "bots/session_notes.h"
#include "bots_support.h"

namespace nolm::bots {
namespace {

using testing::run;

class TurnNotesTest : public testing::BotsTest {};

TEST_F(TurnNotesTest, EachListKeepsItsOwnRules) {
  // Kickoffs: a pair marked twice and taken once is still marked.
  mark_kickoff("s", "go");
  mark_kickoff("s", "go");
  EXPECT_TRUE(take_kickoff("s", "go"));
  EXPECT_TRUE(is_kickoff("s", "go"));
  EXPECT_TRUE(take_kickoff("s", "go"));
  EXPECT_FALSE(is_kickoff("s", "go"));
  EXPECT_FALSE(take_kickoff("s", "go"));

  // Pending notes: the first set stays, appending joins with nothing between.
  offer_handoff("n", "first");
  offer_handoff("n", "second");
  EXPECT_EQ(take_handoff("n"), "first");
  append_handoff("n", "A");
  append_handoff("n", "B");
  EXPECT_EQ(take_handoff("n"), "AB");
  EXPECT_EQ(take_handoff("n"), std::nullopt);

  // A hand-over piece a turn already took is no longer pending, and
  // withdrawing it leaves the note that came after alone.
  add_handoff_piece("h", "[piece]");
  append_handoff("h", "[piece]");
  EXPECT_TRUE(handoff_piece_pending("h"));
  EXPECT_EQ(take_handoff("h"), "[piece]");
  EXPECT_FALSE(handoff_piece_pending("h"));
  offer_handoff("h", "[opening]");
  withdraw_hand_over("h");
  EXPECT_EQ(take_handoff("h"), "[opening]");

  // Queued bot notes: one of each kind a bot, the newest; the folder
  // compared with a trailing "/" dropped.
  queue_bot_note("/bots/a", BotNoteKind::Renamed, "The user renamed you Al");
  queue_bot_note("/bots/a", BotNoteKind::InstructionsMoved, "Your instructions moved");
  queue_bot_note("/bots/b", BotNoteKind::Renamed, "The user renamed you Bo");
  queue_bot_note("/bots/a/", BotNoteKind::Renamed, "The user renamed you Ann");
  EXPECT_EQ(take_folder_notices("/bots/a"),
            "[Nolm: Your instructions moved]\n\n[Nolm: The user renamed you Ann]\n\n");
  EXPECT_EQ(take_folder_notices("/bots/a"), "");
  EXPECT_EQ(take_folder_notices("/bots/b/"), "[Nolm: The user renamed you Bo]\n\n");
}

TEST(FirstLineName, CleansTheFirstTextLine) {
  struct Case {
    std::string text;
    std::optional<std::string> name;
  } cases[] = {
      {"", std::nullopt},
      {"\n  \n## <Ann>  \nBob", "Ann"},
      {"\"[`{}`]\"\nBob", std::nullopt},  // nothing left: later lines are not tried
      {std::string(80, 'n'), std::string(60, 'n')},
      {std::string(59, 'n') + "ñ<ñ", std::string(59, 'n') + "ñ"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_line_name(c.text), c.name) << c.text;
}

TEST(OpeningMessages, GreetAndAskForTheNameWhenUnknown) {
  Bot bot;
  bot.name = "Nolm Bot";
  EXPECT_TRUE(opening_messages(bot, {}).empty());  // no welcome, no opening
  bot.welcome = "hello";
  const std::string tail =
      " I'm Nolm Bot, your new assistant for everything you build. I can start and keep track "
      "of work across your projects.";
  EXPECT_EQ(opening_messages(bot, {}),
            (std::vector<std::string>{"Hi!" + tail, "What should I call you?"}));
  EXPECT_EQ(opening_messages(bot, {UserName::Kind::Known, "Ann"}),
            (std::vector<std::string>{"Hi Ann!" + tail}));
  EXPECT_EQ(
      opening_messages(bot, {UserName::Kind::Guess, "ann42"}),
      (std::vector<std::string>{"Hi!" + tail, "Should I call you ann42, or something else?"}));
}

TEST_F(TurnNotesTest, OpeningNoteQuotesTheMessagesAndOwesThemToTheLog) {
  Bot quiet = make_bot("q", "Quiet");
  run(open_bot_chat("s0", quiet));
  EXPECT_EQ(take_handoff("s0"), std::nullopt);
  EXPECT_FALSE(chat_greeted("s0"));

  Bot bot = make_bot("a", "Ada");
  bot.welcome = "hi";
  run(open_bot_chat("s1", bot));
  auto note = take_handoff("s1");
  ASSERT_TRUE(note);
  EXPECT_EQ(*note,
            "[Nolm: your chat opened on these messages of yours, which the user has read:\n\n"
            "> Hi! I'm Ada, your new assistant for everything you build. I can start and keep "
            "track of work across your projects.\n>\n> What should I call you?\n\n"
            "The user's first message follows.]\n\n");
  EXPECT_TRUE(chat_greeted("s1"));
  EXPECT_EQ(take_opening_messages("s1").size(), 2u);
  EXPECT_TRUE(take_opening_messages("s1").empty());

  // A known name (the shared name file first, else USER.md); an earlier
  // pending note wins.
  nolm::testing::write_file(std::filesystem::path(bot.path) / "USER.md", "# Bea\n");
  offer_handoff("s2", "[earlier]\n\n");
  run(open_bot_chat("s2", bot));
  EXPECT_EQ(take_handoff("s2"), "[earlier]\n\n");
  EXPECT_EQ(take_opening_messages("s2").front().substr(0, 8), "Hi Bea! ");
  nolm::testing::write_file(home() / "bots" / ".user-name", "Cy\n");
  EXPECT_EQ(run(user_name_state(bot)).name, "Cy");
}

TEST(TurnFacts, KickoffsMarkReviewsAndOtherMessagesComeFromOutside) {
  forget_turn_facts_for_tests();
  EXPECT_EQ(take_turn_facts("s1"), TurnFacts{});
  note_turn_message("s1", "Review: look back", std::nullopt, true);
  note_turn_message("s1", "Nolm's own prompt", std::nullopt, true);
  TurnFacts review = take_turn_facts("s1");
  EXPECT_TRUE(review.review);
  EXPECT_FALSE(review.outside_message);
  EXPECT_FALSE(review.user_wrote);
  EXPECT_EQ(take_turn_facts("s1"), TurnFacts{});  // taken

  note_turn_message("s2", "Review: typed by the user", std::nullopt, false);
  TurnFacts typed = take_turn_facts("s2");
  EXPECT_FALSE(typed.review);
  EXPECT_TRUE(typed.outside_message);
  EXPECT_TRUE(typed.user_wrote);
  // Another session's message comes from outside, yet the user did not write.
  records::MessageSender task{.session_id = "t", .title = "Task"};
  note_turn_message("s3", "done", task, false);
  TurnFacts reported = take_turn_facts("s3");
  EXPECT_TRUE(reported.outside_message);
  EXPECT_FALSE(reported.user_wrote);
}

}  // namespace
}  // namespace nolm::bots
