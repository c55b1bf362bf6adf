// Which bot a session works for, and the chat through which it is reached.

#include "bots/bot_sessions.h"

#include <gtest/gtest.h>

#include "bots/chat_followups.h"
#include "bots_support.h"
#include "records/agent_event.h"
#include "store/session_index.h"
#include "store/session_log.h"

namespace nolm::bots {
namespace {

using testing::run;

class BotSessionsTest : public testing::BotsTest {
 protected:
  // Gives the id of the session in the bot's folder at which the search ended, not the bot's id,
  // so the cases below can tell which ancestor was found.
  std::optional<std::string> bot_session_of(const std::string& id) {
    auto found = run(bot_for_session_id(id));
    if (!found) return std::nullopt;
    return found->session_id;
  }
};

// The search climbs parent ids and looks at no more than eight sessions, counting the one it
// starts from. The limit also makes it end on a loop or a ring. The chat's folder has a trailing
// slash that the bot's path lacks, and they still match.
TEST_F(BotSessionsTest, ASessionWorksForTheNearestAncestorInABotsFolder) {
  Bot bot = make_bot("b1", "Bo");
  const std::string work = (home() / "project").string();
  // chat (in the bot's folder) <- task <- sub <- ... a chain of 9 below it.
  store::SessionList list = {item("chat", bot.path + "/"),   item("task", work, "chat"),
                             item("sub", work, "task"),      item("loop", work, "loop"),
                             item("ring-a", work, "ring-b"), item("ring-b", work, "ring-a"),
                             item("orphan", work, "gone")};
  // Each round hangs a new session under the one before: deep1 under sub, deep2 under deep1, and
  // so on to deep7.
  std::string parent = "sub";
  for (int i = 1; i <= 7; ++i) {
    list.push_back(item("deep" + std::to_string(i), work, parent));
    parent = "deep" + std::to_string(i);
  }
  index(list);
  // The index is already saved here, so the empty answer is due to the bot list alone. The same
  // question succeeds after save(), which means this first answer must not be remembered.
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
  // bot_for_session() leaves out the session that is itself the bot's chat, although
  // bot_for_session_id() finds the bot for it. The looping session has no bot either way.
  EXPECT_TRUE(run(bot_for_session(list[1])));
  EXPECT_FALSE(run(bot_for_session(list[3])));
}

// An open chat leads to the newest open one in its folder. A settled chat, a routine's run and a
// session outside any bot's folder lead to themselves, even though the bot has open chats.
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
  // The settled chat and the run are newer than "ten", so picking by time alone would give the
  // wrong chat. "ten" also comes before "nine" in the index, so taking the last entry would fail
  // too.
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
  // "asked" is left out of the index on purpose: with just an archived chat to find, the lookup
  // has to hand back the entry it was given.
  index({old});
  EXPECT_EQ(run(bot_chat_for(asked)).session_id, "asked");
}

// Both lookups pass over the routine's run, though at 12:00 it is the newest of all. They differ
// on the settled chat: latest_bot_chat() skips it and gives "ten", newest_bot_session() accepts
// it.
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
  // An unreadable time ranks last but does not rule a session out, so it still wins when it is
  // alone.
  index({unreadable});
  EXPECT_EQ(run(newest_bot_session(bot))->session_id, "unreadable");
  index({});
  EXPECT_EQ(run(latest_bot_chat(bot)), std::nullopt);
  EXPECT_EQ(run(newest_bot_session(bot)), std::nullopt);
}

// bot_chats() looks at the folder only. "task" is a child of "ten" but works elsewhere, so it is
// not among the chats and first_chat_id() returns its own id.
TEST_F(BotSessionsTest, ABotsChatsAreItsOpenSessionsOldestFirstAndTheFirstNamesThem) {
  Bot bot = make_bot("b1", "Bo");
  save({bot});
  const std::string work = (home() / "project").string();
  auto nine = item("nine", bot.path + "/", std::nullopt, "2026-01-02T09:00:00.000Z");
  auto ten = item("ten", bot.path, std::nullopt, "2026-01-02T10:00:00.000Z");
  auto settled = item("settled", bot.path, std::nullopt, "2026-01-02T08:00:00.000Z");
  settled.archived = true;
  auto routine = item("routine", bot.path, std::nullopt, "2026-01-02T07:00:00.000Z");
  routine.routine_run = "r1";
  auto unreadable = item("unreadable", bot.path, std::nullopt, "yesterday");
  auto twin = item("twin", bot.path, std::nullopt, "2026-01-02T10:00:00.000Z");
  auto task = item("task", work, "ten");
  // The index order differs from the expected one: "ten" stands before "nine" and the unreadable
  // entry near the end, so the result has to come from sorting. That sort must keep "ten" before
  // "twin", whose times are equal.
  index({ten, settled, routine, nine, twin, unreadable, task});

  auto chats = run(bot_chats(bot.path));
  ASSERT_TRUE(chats);
  std::vector<std::string> ids;
  for (const auto& chat : *chats) ids.push_back(chat.session_id);
  // An unreadable time first; equal times in index order.
  EXPECT_EQ(ids, (std::vector<std::string>{"unreadable", "nine", "ten", "twin"}));

  struct Case {
    const char* session;
    const char* first;
  } cases[] = {
      {"ten", "unreadable"},     {"settled", "unreadable"},
      {"routine", "unreadable"}, {"task", "task"},  // works in no bot's folder
      {"missing", "missing"},                       // not in the index
  };
  // Settled chats and runs are not listed as chats themselves, yet they map to the first open chat
  // of their folder.
  for (const auto& c : cases) EXPECT_EQ(run(first_chat_id(c.session)), c.first) << c.session;

  // The two lookups go to opposite ends of the same list: first_chat_id() to the oldest open chat,
  // bot_chat_for() to the newest.
  index({ten, nine, settled, routine});
  EXPECT_EQ(run(first_chat_id("ten")), "nine");
  EXPECT_EQ(run(bot_chat_for(nine)).session_id, "ten");
  index({settled, routine});
  EXPECT_EQ(run(first_chat_id("settled")), "settled") << "no open chat";
  EXPECT_EQ(run(latest_bot_chat(bot)), std::nullopt);
}

// Read from the newest event back, the agent's own reply or a switch to it settles the search. Its
// user messages on the way only set seen_after, and another agent's turns set nothing.
TEST_F(BotSessionsTest, TheLastSwitchIsReadFromTheLogsEndWideningUntilSomethingDecides) {
  using Kind = records::HarnessKind::Kind;
  const records::HarnessKind claude = Kind::ClaudeCode;
  const records::HarnessKind codex = Kind::Codex;
  uint64_t seq = 0;
  // The counter is shared by all the logs, so numbers rise within each one but do not start at 0
  // in every log. A failed append leaves only this lambda, not the test.
  auto log = [&seq](const std::string& session, records::HarnessKind harness,
                    records::AgentEventPayload payload) {
    ASSERT_TRUE(run(store::append_session_event(records::new_agent_event(
        session, harness, seq++, std::nullopt, std::nullopt, std::move(payload)))));
  };
  auto user = [](std::string text) { return records::UserMessage{.text = std::move(text)}; };
  const records::AgentSwitched to_codex{.from = claude, .to = codex, .resumed = true};

  // The switch lies 40 turns back, behind turns of another agent only.
  log("far", codex, to_codex);
  for (int i = 0; i < 40; ++i) log("far", claude, user("late " + std::to_string(i)));
  auto far = run(last_switch(codex, std::string("far")));
  ASSERT_TRUE(far.event);
  EXPECT_EQ(far.event->to, codex);
  EXPECT_TRUE(far.event->resumed);
  EXPECT_FALSE(far.seen_after);

  // Codex's own messages since set seen-after; its reply after them decides.
  log("seen", codex, to_codex);
  for (int i = 0; i < 10; ++i) log("seen", codex, user("more"));
  auto seen = run(last_switch(codex, std::string("seen")));
  ASSERT_TRUE(seen.event);
  EXPECT_TRUE(seen.seen_after);
  // The switch is still in the log, but the reply is newer and ends the search first. The event is
  // therefore empty, and own_reply_first tells this apart from a log without a switch.
  log("seen", codex, records::AssistantText{.block = std::nullopt, .text = "done"});
  auto replied = run(last_switch(codex, std::string("seen")));
  EXPECT_FALSE(replied.event);
  EXPECT_TRUE(replied.seen_after);
  EXPECT_TRUE(replied.own_reply_first);

  // No switch in a whole log of many turns, and no log at all.
  for (int i = 0; i < 12; ++i) log("plain", codex, user("hi"));
  auto plain = run(last_switch(codex, std::string("plain")));
  EXPECT_FALSE(plain.event);
  EXPECT_TRUE(plain.seen_after);
  EXPECT_FALSE(plain.own_reply_first);
  auto none = run(last_switch(codex, std::string("nothing")));
  EXPECT_FALSE(none.event);
  EXPECT_FALSE(none.seen_after);
}

// Callers share a lock by asking for the same id, so the same pointer must come back each time.
TEST_F(BotSessionsTest, OneLockPerBotForTheWholeProcess) {
  EXPECT_EQ(bot_lock("b1"), bot_lock("b1"));
  EXPECT_NE(bot_lock("b1"), bot_lock("b2"));
  auto held = bot_lock("b1")->try_lock();
  ASSERT_TRUE(held);
  // The first result is still held, so a second try fails even on the same thread, while another
  // bot's lock stays free.
  EXPECT_FALSE(bot_lock("b1")->try_lock());
  EXPECT_TRUE(bot_lock("b2")->try_lock());
}

// note_turn_input() returns true, and queues an owed reply, only when the sender has asked. No
// sender, or one without the ask flag, queues nothing.
TEST_F(BotSessionsTest, AnAskedMessageLeavesAnAnswerOwedUntilTheTurnEnds) {
  records::MessageSender plain{.session_id = "asker", .title = "A"};
  EXPECT_FALSE(note_turn_input("s", std::nullopt));
  EXPECT_FALSE(note_turn_input("s", plain));
  auto asking = plain;
  asking.ask = true;
  EXPECT_TRUE(note_turn_input("s", asking));
  records::MessageSender bot_ask{.session_id = "bea-chat",
                                 .title = "Bea",
                                 .bot_id = "b2",
                                 .chain = "c1",
                                 .hop = 2,
                                 .ask = true};
  EXPECT_TRUE(note_turn_input("s", bot_ask));
  auto remote = asking;
  remote.ask_id = "ask-1";
  // This ask comes from the same session as the first but is queued separately. Were the two
  // merged, forgetting the last entry would leave one reply instead of two.
  EXPECT_TRUE(note_turn_input("s", remote));
  forget_last_owed_reply("s");  // the input that was dropped before the agent
  // No queued ask came from bot b9, so this must remove nothing.
  drop_owed_replies_to("s", "b9");
  auto owed = take_session_queue("s");
  ASSERT_EQ(owed.size(), 2u);
  EXPECT_EQ(owed[0], (OwedReply{.session_id = "asker"}));
  EXPECT_EQ(owed[1],
            (OwedReply{.session_id = "bea-chat", .bot_id = "b2", .chain = "c1", .hop = 2}));
  // Taking the queue empties it, so a reply cannot be handed out twice.
  EXPECT_TRUE(take_session_queue("s").empty());

  // Messaging the asking bot answers it: its reply is no longer owed.
  EXPECT_TRUE(note_turn_input("t", bot_ask));
  EXPECT_TRUE(note_turn_input("t", asking));
  // Bea's ask was queued first here. Entries are dropped by bot id, not by position, and the plain
  // session's ask survives.
  drop_owed_replies_to("t", "b2");
  EXPECT_EQ(take_session_queue("t"), (std::vector<OwedReply>{{.session_id = "asker"}}));
}

}  // namespace
}  // namespace nolm::bots
