// A bot's reaction to the user's newest message in its chat.

#include "bots/reactions.h"

#include <gtest/gtest.h>

#include "bots_support.h"
#include "records/agent_event.h"
#include "store/session_log.h"

namespace nolm::bots {
namespace {

using testing::run;

class ReactionsTest : public testing::BotsTest {
 protected:
  void log_user(std::string text, bool kickoff, bool from_bot) {
    records::UserMessage message{.text = std::move(text)};
    message.kickoff = kickoff;
    if (from_bot) message.from = records::MessageSender{.session_id = "other", .title = "Other"};
    auto event = records::new_agent_event("chat", records::HarnessKind::Kind::ClaudeCode, seq_++,
                                          std::nullopt, std::nullopt, std::move(message));
    ids_.push_back(event.id);
    ASSERT_TRUE(run(store::append_session_event(event)));
  }
  uint64_t seq_ = 0;
  std::vector<std::string> ids_;
};

TEST_F(ReactionsTest, ChecksComeInOrderAndTheNewestTypedMessageIsChosen) {
  Bot bot = make_bot("b1", "Bo");
  save({bot});

  auto not_bot = run(react_to_last_message("chat", (home() / "elsewhere").string(), "nonsense"));
  ASSERT_FALSE(not_bot);
  EXPECT_EQ(not_bot.error(), "only a bot's chat takes reactions");

  auto unknown = run(react_to_last_message("chat", bot.path, "wave"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("no reaction \"wave\": pick one of ")) << unknown.error();

  auto nothing = run(react_to_last_message("chat", bot.path, "like"));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "the user has sent no message in this chat to react to");

  log_user("first", false, false);
  log_user("second", false, false);
  log_user("kickoff", true, false);
  log_user("from a bot", false, true);
  auto reacted = run(react_to_last_message("chat", bot.path + "/", " \u2764 "));
  ASSERT_TRUE(reacted) << reacted.error();
  EXPECT_EQ(reacted->message_id, ids_[1]);
  EXPECT_EQ(reacted->emoji, "\u2764\uFE0F");
  EXPECT_FALSE(reacted->by_user);
}

}  // namespace
}  // namespace nolm::bots
