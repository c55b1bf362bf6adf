// A bot's reaction to the user's newest message in its chat.

#include "bots/reactions.h"

#include <gtest/gtest.h>

#include "bots_support.h"
#include "records/agent_event.h"
#include "store/session_log.h"

namespace nolm::bots {
namespace {

using testing::run;

// Writes user messages and other events into the session log of "chat", then asks react_from_agent
// to choose the message a reaction belongs to. Both log helpers share seq_ and ids_, so ids_ holds
// the event ids in the order of logging and a test can name the expected message by its position.
// Parsing of reaction names and the wording of the prompt are tested without the fixture, since
// they need no log.
class ReactionsTest : public testing::BotsTest {
 protected:
  void log_user(std::string text, bool kickoff, bool from_bot, bool subagent = false) {
    records::UserMessage message{.text = std::move(text)};
    message.kickoff = kickoff;
    if (from_bot) message.from = records::MessageSender{.session_id = "other", .title = "Other"};
    log(std::move(message), subagent);
  }
  void log(records::AgentEventPayload payload, bool subagent = false) {
    auto event = records::new_agent_event("chat", records::HarnessKind::Kind::ClaudeCode, seq_++,
                                          std::nullopt, std::nullopt, std::move(payload));
    // A default Subagent is enough: its presence marks the event as a subagent's, whatever its
    // fields hold.
    if (subagent) event.subagent = records::Subagent{};
    ids_.push_back(event.id);
    // A fatal assertion in a void helper returns from the helper alone; the test that called it
    // runs on.
    ASSERT_TRUE(run(store::append_session_event(event)));
  }
  uint64_t seq_ = 0;
  std::vector<std::string> ids_;
};

TEST_F(ReactionsTest, ChecksComeInOrderAndTheNewestTypedMessageIsChosen) {
  Bot bot = make_bot("b1", "Bo");
  save({bot});

  // Both the folder and the reaction are wrong here. The error about the chat shows that the chat
  // is checked before the reaction name.
  auto not_bot = run(react_from_agent("chat", (home() / "elsewhere").string(), "nonsense"));
  ASSERT_FALSE(not_bot);
  EXPECT_EQ(not_bot.error(), "only a bot's chat takes reactions");

  auto unknown = run(react_from_agent("chat", bot.path, "wave"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("no reaction \"wave\": pick one of ")) << unknown.error();

  // The chat and the name are both good now, so the empty log is what is left to refuse.
  auto nothing = run(react_from_agent("chat", bot.path, "like"));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "the user has sent no message in this chat to react to");

  log_user("first", false, false);
  log_user("second", false, false);
  log_user("kickoff", true, false);
  log_user("from a bot", false, true);
  log_user("a subagent's", false, false, true);
  // The path has a trailing slash, and the heart has blanks around it and no variation selector.
  // Both are accepted, and the result carries the table's own form, with U+FE0F.
  auto reacted = run(react_from_agent("chat", bot.path + "/", " \u2764 "));
  ASSERT_TRUE(reacted) << reacted.error();
  // Five messages were logged. The last three, a kickoff, one from a bot and one of a subagent,
  // are passed over, so index 1, "second", is the newest that counts.
  EXPECT_EQ(reacted->message_id, ids_[1]);
  EXPECT_EQ(reacted->emoji, "\u2764\uFE0F");
  EXPECT_FALSE(reacted->by_user);
}

TEST_F(ReactionsTest, TheUsersMessageIsFoundFarBackInALongChat) {
  Bot bot = make_bot("b1", "Bo");
  save({bot});
  log_user("typed long ago", false, false);
  const std::string typed = ids_.back();
  // Thirty rounds put 60 events after the typed message. The kickoffs are user messages too, so a
  // search that stopped at the newest user message, or after a few events, would not find it.
  for (int i = 0; i < 30; ++i) {
    log_user("kickoff " + std::to_string(i), true, false);
    log(records::AssistantText{.block = std::nullopt, .text = "answer"});
  }
  auto reacted = run(react_from_agent("chat", bot.path, "seen"));
  ASSERT_TRUE(reacted) << reacted.error();
  EXPECT_EQ(reacted->message_id, typed);
}

TEST(ReactionTable, NamesAndEmojiGiveTheSameEntry) {
  struct Case {
    std::string given;
    std::string emoji;  // empty: refused
  } cases[] = {
      {"love", "\u2764\uFE0F"},
      {"LOVE", "\u2764\uFE0F"},
      {"\u2764", "\u2764\uFE0F"},
      {"\u2764\uFE0F", "\u2764\uFE0F"},
      {" \U0001F44D  ", "\U0001F44D"},
      {"  Like ", "\U0001F44D"},
      {"dislike", "\U0001F44E"},
      {"\u2705\uFE0F", "\u2705"},
      {"heart", ""},
      {"lik", ""},
      {"", ""},
  };
  // The selector U+FE0F may be missing or extra in what is given: the heart gains it and the check
  // mark loses it, as each stands in the table. Names match whole after trimming and in either
  // case, so "lik" is refused.
  for (const auto& c : cases) {
    auto got = parse_reaction(c.given);
    EXPECT_EQ(got ? *got : "", c.emoji) << c.given;
  }
  auto refused = parse_reaction("heart");
  EXPECT_EQ(refused.error(),
            "no reaction \"heart\": pick one of \U0001F440 (seen), \u2705 (done), \U0001F389 "
            "(celebrate), \U0001F44D (like), \U0001F44E (dislike), \u2764\uFE0F (love), \U0001F602 "
            "(laugh), \U0001F622 (sad)");
}

TEST(ReactionPrompt, QuotesOnOneLineAndAddsTheMergeNoteOnlyWhenAsked) {
  const std::string tail =
      "\n\nA reaction, not a typed message. Answer it the way you would a short message: "
      "briefly, and only with what it calls for.";
  const std::string merge =
      "\n\nAuto merge is on: if that message is about a task's finished work, this is the "
      "user's approval to land it. Merge it yourself as your Auto merge instructions say.";
  // The quote holds 280 characters, not bytes. exact has 280 and is quoted whole. wide has 281:
  // 279 letters and two é of two bytes each. It keeps one é and gets an ellipsis, where a cut at
  // byte 280 would split that é.
  const std::string exact(280, 'a');
  const std::string wide = std::string(279, 'a') + "\u00e9\u00e9";
  struct Case {
    std::string emoji;
    std::string message;
    bool merge;
    std::string expected;
  } cases[] = {
      {"\U0001F44D", "Merged #12.\n\n  All   green", true,
       "The user reacted \U0001F44D (like) to your message:\n\n> Merged #12. All green" + tail +
           merge},
      {"\U0001F44E", "Done", false,
       "The user reacted \U0001F44E (dislike) to your message:\n\n> Done" + tail},
      {"\U0001F440", exact, false,
       "The user reacted \U0001F440 (seen) to your message:\n\n> " + exact + tail},
      {"\U0001F440", wide, false,
       "The user reacted \U0001F440 (seen) to your message:\n\n> " + std::string(279, 'a') +
           "\u00e9\u2026" + tail},
      {"?", "x", false, "The user reacted ? () to your message:\n\n> x" + tail},
  };
  // The cases also show that white space runs in the quoted message, line breaks included, shrink
  // to one blank, which keeps the quote on its "> " line. An emoji that is not in the table still
  // gives a prompt, with empty parentheses for its name.
  for (const auto& c : cases) {
    EXPECT_EQ(reaction_prompt(c.emoji, c.message, c.merge), c.expected) << c.message;
  }
}

}  // namespace
}  // namespace nolm::bots
