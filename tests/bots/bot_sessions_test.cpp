// Which bot a session works for, and the chat through which it is reached.

#include "bots/bot_sessions.h"

#include <gtest/gtest.h>

#include "bots_support.h"
#include "store/session_index.h"

namespace nolm::bots {
namespace {

using testing::run;

class BotSessionsTest : public testing::BotsTest {
 protected:
  std::optional<std::string> bot_session_of(const std::string& id) {
    auto found = run(bot_for_session_id(id));
    if (!found) return std::nullopt;
    return found->session_id;
  }
};

TEST_F(BotSessionsTest, ASessionWorksForTheNearestAncestorInABotsFolder) {
  Bot bot = make_bot("b1", "Bo");
  const std::string work = (home() / "project").string();
  // chat (in the bot's folder) <- task <- sub <- ... a chain of 9 below it.
  store::SessionList list = {item("chat", bot.path + "/"),   item("task", work, "chat"),
                             item("sub", work, "task"),      item("loop", work, "loop"),
                             item("ring-a", work, "ring-b"), item("ring-b", work, "ring-a"),
                             item("orphan", work, "gone")};
  std::string parent = "sub";
  for (int i = 1; i <= 7; ++i) {
    list.push_back(item("deep" + std::to_string(i), work, parent));
    parent = "deep" + std::to_string(i);
  }
  index(list);
  EXPECT_EQ(bot_session_of("chat"), std::nullopt) << "no bot listed yet";
  save({bot});

  struct Case {
    const char* session;
    std::optional<std::string> bot_session;
  } cases[] = {
      {"chat", "chat"},          {"task", "chat"}, {"sub", "chat"},
      {"deep5", "chat"},         // eight sessions: deep5 ... deep1, sub, task, chat
      {"deep6", std::nullopt},   // nine: the chat lies past the limit
      {"loop", std::nullopt},    // its own parent
      {"ring-a", std::nullopt},  // a cycle ends at the limit
      {"orphan", std::nullopt},  // the parent is not in the index
      {"missing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bot_session_of(c.session), c.bot_session) << c.session;

  // A bot's task leaves its children their worktrees; its chat does not.
  EXPECT_FALSE(run(bot_for_session(list[0])));
  EXPECT_TRUE(run(bot_for_session(list[1])));
  EXPECT_FALSE(run(bot_for_session(list[3])));
}

TEST_F(BotSessionsTest, ABotIsReachedThroughItsNewestOpenChat) {
  Bot bot = make_bot("b1", "Bo");
  save({bot});
  const std::string work = (home() / "project").string();
  auto nine = item("nine", bot.path, std::nullopt, "2026-01-02T09:00:00.000Z");
  auto ten = item("ten", bot.path, std::nullopt, "2026-01-02T10:00:00.000Z");
  auto settled = item("settled", bot.path, std::nullopt, "2026-01-02T11:00:00.000Z");
  settled.archived = true;
  auto routine = item("routine", bot.path, std::nullopt, "2026-01-02T12:00:00.000Z");
  routine.routine_run = "r1";
  auto elsewhere = item("elsewhere", work);
  index({ten, settled, routine, nine, elsewhere});

  struct Case {
    records::SessionIndexItem entry;
    std::string chat;
  } cases[] = {
      {nine, "ten"},
      {ten, "ten"},
      {settled, "settled"},
      {routine, "routine"},
      {elsewhere, "elsewhere"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(bot_chat_for(c.entry)).session_id, c.chat) << c.entry.session_id;
  }

  // Only settled chats: the entry itself.
  auto lonely = make_bot("b2", "Lo");
  save({bot, lonely});
  auto old = item("old", lonely.path);
  old.archived = true;
  auto asked = item("asked", lonely.path);
  index({old});
  EXPECT_EQ(run(bot_chat_for(asked)).session_id, "asked");
}

TEST_F(BotSessionsTest, TheNewestChatSkipsSettledOnesAndRunsTheNewestSessionDoesNot) {
  Bot bot = make_bot("b1", "Bo");
  save({bot});
  auto nine = item("nine", bot.path + "/", std::nullopt, "2026-01-02T09:00:00.000Z");
  auto ten = item("ten", bot.path, std::nullopt, "2026-01-02T10:00:00.000Z");
  auto settled = item("settled", bot.path, std::nullopt, "2026-01-02T11:00:00.000Z");
  settled.archived = true;
  auto routine = item("routine", bot.path, std::nullopt, "2026-01-02T12:00:00.000Z");
  routine.routine_run = "r1";
  auto unreadable = item("unreadable", bot.path, std::nullopt, "yesterday");
  index({ten, settled, routine, nine, unreadable});
  EXPECT_EQ(run(latest_bot_chat(bot))->session_id, "ten");
  EXPECT_EQ(run(newest_bot_session(bot))->session_id, "settled");

  // Equal times: the later in the index wins; an unreadable time loses.
  auto twin = item("twin", bot.path, std::nullopt, "2026-01-02T11:00:00.000Z");
  index({unreadable, settled, twin});
  EXPECT_EQ(run(newest_bot_session(bot))->session_id, "twin");
  index({unreadable});
  EXPECT_EQ(run(newest_bot_session(bot))->session_id, "unreadable");
  index({});
  EXPECT_EQ(run(latest_bot_chat(bot)), std::nullopt);
  EXPECT_EQ(run(newest_bot_session(bot)), std::nullopt);
}

TEST_F(BotSessionsTest, OneLockPerBotForTheWholeProcess) {
  EXPECT_EQ(bot_lock("b1"), bot_lock("b1"));
  EXPECT_NE(bot_lock("b1"), bot_lock("b2"));
  auto held = bot_lock("b1")->try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(bot_lock("b1")->try_lock());
  EXPECT_TRUE(bot_lock("b2")->try_lock());
}

TEST_F(BotSessionsTest, AnAskedMessageLeavesAnAnswerOwedUntilTheTurnEnds) {
  records::MessageSender plain{.session_id = "asker", .title = "A"};
  EXPECT_FALSE(note_turn_origin("s", std::nullopt));
  EXPECT_FALSE(note_turn_origin("s", plain));
  auto asking = plain;
  asking.ask = true;
  EXPECT_TRUE(note_turn_origin("s", asking));
  records::MessageSender bot_ask{.session_id = "bea-chat",
                                 .title = "Bea",
                                 .bot_id = "b2",
                                 .chain = "c1",
                                 .hop = 2,
                                 .ask = true};
  EXPECT_TRUE(note_turn_origin("s", bot_ask));
  auto remote = asking;
  remote.ask_id = "ask-1";
  EXPECT_TRUE(note_turn_origin("s", remote));
  withdraw_turn_origin("s");  // the input that was dropped before the agent
  drop_owed_replies_to("s", "b9");
  auto owed = take_session_queue("s");
  ASSERT_EQ(owed.size(), 2u);
  EXPECT_EQ(owed[0], (OwedReply{.session_id = "asker"}));
  EXPECT_EQ(owed[1],
            (OwedReply{.session_id = "bea-chat", .bot_id = "b2", .chain = "c1", .hop = 2}));
  EXPECT_TRUE(take_session_queue("s").empty());

  // Messaging the asking bot answers it: its reply is no longer owed.
  EXPECT_TRUE(note_turn_origin("t", bot_ask));
  EXPECT_TRUE(note_turn_origin("t", asking));
  drop_owed_replies_to("t", "b2");
  EXPECT_EQ(take_session_queue("t"), (std::vector<OwedReply>{{.session_id = "asker"}}));
}

}  // namespace
}  // namespace nolm::bots
