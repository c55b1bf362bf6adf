// The user's reaction to a bot's message, with real chats of the fake
// Claude Code: the refusals that record nothing, and a reaction in an older
// chat recorded there while the bot hears of it in its newest chat.

#include "orchestration/reactions.h"

#include <gtest/gtest.h>

#include "bots/reactions.h"
#include "live_sessions_support.h"

namespace nolm::orchestration {
namespace {

using testing::run;

const std::string kThumbsUp = "\U0001F44D";

class ReactToMessageTest : public testing::LiveSessionsTest {
 protected:
  // The id and text of the session's first agent text.
  std::pair<std::string, std::string> first_answer(const std::string& id) {
    for (const auto& e : logged(id)) {
      if (const auto* text = std::get_if<records::AssistantText>(&e.payload))
        return {e.id, text->text};
    }
    ADD_FAILURE() << "no answer in " << id;
    return {};
  }
  size_t reactions(const std::string& id) {
    size_t n = 0;
    for (const auto& e : logged(id)) n += std::holds_alternative<records::Reaction>(e.payload);
    return n;
  }
  Result<> react(const std::string& session, const std::string& message, const std::string& emoji) {
    return run(react_to_message(session, message, emoji, sink()));
  }
};

TEST_F(ReactToMessageTest, RefusalsRecordNothing) {
  const std::string folder = add_bot("b1", "Ada");
  new_session("chat", folder);
  new_session("task");  // in the project, not the bot's folder
  new_session("run", folder);
  change_entry("run", [](records::SessionIndexItem& item) { item.routine_run = "r1"; });
  const auto [chat_answer, chat_text] = first_answer("chat");
  const auto [task_answer, task_text] = first_answer("task");
  const auto [run_answer, run_text] = first_answer("run");
  std::string typed;
  for (const auto& e : logged("chat"))
    if (std::holds_alternative<records::UserMessage>(e.payload)) typed = e.id;

  struct Case {
    std::string session, message, emoji, error;
  } cases[] = {
      {"gone", chat_answer, "like", "no such session"},
      {"chat", chat_answer, "heart", "no reaction \"heart\""},
      {"task", task_answer, "like", "only a bot's chat takes reactions"},
      {"run", run_answer, "like", "only a bot's chat takes reactions"},
      {"chat", "nope", "like", "no such message"},
      {"chat", typed, "like", "only the agent's messages take a reaction"},
  };
  for (const auto& c : cases) {
    auto got = react(c.session, c.message, c.emoji);
    EXPECT_EQ(got, std::unexpected(c.error)) << c.session << " " << c.emoji;
  }
  for (const char* id : {"chat", "task", "run"}) EXPECT_EQ(reactions(id), 0u) << id;

  // Every chat of the bot settled: the reacted chat is the target, and it
  // takes no reaction.
  change_entry("chat", [](records::SessionIndexItem& item) { item.archived = true; });
  EXPECT_EQ(react("chat", chat_answer, "like"),
            std::unexpected(std::string("this chat is settled")));
  EXPECT_EQ(reactions("chat"), 0u);
  EXPECT_EQ(user_texts("chat").size(), 1u);
}

TEST_F(ReactToMessageTest, AnOlderChatsReactionIsRecordedThereAndSentToTheNewestChat) {
  const std::string folder = add_bot("b1", "Ada");
  new_session("older", folder);
  new_session("newer", folder);
  const auto [answer, text] = first_answer("older");
  const size_t older_said = user_texts("older").size();

  ASSERT_EQ(react("older", answer, " LIKE "), Result<>());
  const auto logged_older = logged("older");
  ASSERT_EQ(reactions("older"), 1u);
  const auto& reaction = std::get<records::Reaction>(logged_older.back().payload);
  EXPECT_EQ(reaction.message_id, answer);
  EXPECT_EQ(reaction.emoji, kThumbsUp);
  EXPECT_TRUE(reaction.by_user);
  EXPECT_EQ(reactions("newer"), 0u);
  EXPECT_EQ(user_texts("older").size(), older_said);

  // No auto-merge permission in the folder: the prompt ends without its note.
  const std::string prompt = bots::reaction_prompt(kThumbsUp, text, false);
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : logged("newer")) {
      const auto* said = std::get_if<records::AssistantText>(&e.payload);
      if (said && said->text.ends_with(prompt)) return true;
    }
    return false;
  }));
  bool kickoff = false;
  for (const auto& e : logged("newer")) {
    const auto* user = std::get_if<records::UserMessage>(&e.payload);
    if (user && user->text.ends_with(prompt)) kickoff = user->kickoff;
  }
  EXPECT_TRUE(kickoff);
}

}  // namespace
}  // namespace nolm::orchestration
