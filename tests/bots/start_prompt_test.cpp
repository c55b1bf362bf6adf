// The prompt a new bot's first chat opens with, by what the bots know of
// the user's name, and the question Nolm posts after the greeting.

#include <gtest/gtest.h>

#include "bots/chat_opening.h"

namespace nolm::bots {
namespace {

// Assembles the expected opening prompt from fixed and varying pieces and compares it whole with
// what start_prompt returns for a known, a guessed and an unknown user name. The result has two
// parts that must agree: the prompt for the bot and the question Nolm posts itself. Where there is
// a question, the prompt tells the bot not to ask it. A last check uses a placeholder as the bot's
// name.
TEST(StartPrompt, TheGreetingFollowsWhatIsKnownOfTheUsersName) {
  Bot bot;
  bot.name = "Ada";
  const std::string head =
      "[Nolm: you were just created as \"Ada\". Nobody has written to you yet; open the "
      "conversation.]\n\n";
  const std::string body =
      ", introduce yourself as Ada, and take one guess at what you are for from your name, then "
      "ask what they want from you. Their projects are ";
  const std::string tail =
      "\n\nTwo or three short sentences, plain prose. Do not list tools, CLIs or accounts: the "
      "user set you up, so those work. Mention a service only where your job plainly needs one "
      "you cannot reach, saying what is missing and how to connect it. Start no work, and don't "
      "mention this message.\n";
  struct Case {
    UserName user;
    std::string projects;
    std::string greet;
    // Guess and Unknown share the same greeting, so this sentence, placed before the tail, is what
    // tells their prompts apart. It is empty for a known name, which also has no question.
    std::string unnamed;
    std::optional<std::string> question;
  } cases[] = {
      {{UserName::Kind::Known, "Sam"}, "web, api", "Greet the user as Sam", "", std::nullopt},
      {{UserName::Kind::Guess, "sam-h"},
       "web",
       "Greet the user without a name",
       " Their account is named sam-h, which may not be what they go by, so don't call them that "
       "yet: Nolm asks whether to in a message of its own right after yours, so don't ask that "
       "either.",
       "Should I call you sam-h, or something else?"},
      {{UserName::Kind::Unknown, ""},
       "none yet",
       "Greet the user without a name",
       " Never guess their name, from git or anywhere: Nolm asks what to call them in a message "
       "of its own right after yours, so don't ask that either.",
       "What should I call you?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.greet);
    StartPrompt start = start_prompt(bot, c.user, c.projects);
    EXPECT_EQ(start.prompt, head + c.greet + body + c.projects +
                                "; name one only where your name points at it." + c.unnamed + tail);
    EXPECT_EQ(start.name_question, c.question);
  }
  // The name looks like the placeholder for the projects, which are "web" here. If the filled text
  // were searched again, the bot would be introduced as "web"; the name has to come through
  // unchanged in both places.
  bot.name = "{projects}";
  const std::string odd = start_prompt(bot, {}, "web").prompt;
  EXPECT_NE(odd.find("created as \"{projects}\""), std::string::npos) << odd;
  EXPECT_NE(odd.find("yourself as {projects},"), std::string::npos)
      << "a name is put in as it is, never filled again: " << odd;
}

}  // namespace
}  // namespace nolm::bots
