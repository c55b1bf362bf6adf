// A bot's new chat before its first turn: the agents of its other chats
// stop, and the new chat gets the bot's hand-over note, or its greeting note
// when it is the bot's only chat; a routine run is left alone.

#include <gtest/gtest.h>

#include <filesystem>

#include "bots/bot_list.h"
#include "bots/chat_opening.h"
#include "bots/session_notes.h"
#include "engine/bot_chat_start.h"
#include "fake_claude_support.h"
#include "routines/routine_runs.h"
#include "shared/process_alive.h"

namespace nolm::engine {
namespace {

using testing::run;

class BotKickoffTest : public testing::FakeClaudeTest {
 protected:
  // Rewrites bots.json with this one bot, so a second call replaces the first one's record. The
  // bot's folder is made too, since the chats' agents run in it.
  bots::Bot bot(std::optional<std::string> welcome = std::nullopt) {
    bots::Bot b;
    b.id = "b1";
    b.name = "Ada";
    b.path = (home() / "bots" / "b1").string();
    b.created = "2026-01-02T03:04:05+00:00";
    b.welcome = std::move(welcome);
    std::filesystem::create_directories(b.path);
    nolm::testing::write_file(home() / "bots.json", json::to_pretty_string(std::vector{b}));
    return b;
  }
  // A chat of the bot whose fake agent runs in its slot; answers the pid.
  int running_chat(const std::string& id, const std::string& folder, const std::string& created) {
    records::SessionIndexItem item;
    item.session_id = id;
    item.cwd = folder;
    item.project_path = folder;
    item.title = id;
    item.created = created;
    item.modified = created;
    EXPECT_TRUE(run(store::add_session(item)));
    auto start = start_for(id);
    start.cwd = folder;
    start.folder = folder;
    auto agent = run(start_agent(std::move(start)));
    EXPECT_TRUE(agent) << agent.error();
    // Read before the agent moves into the slot, since the tests use the pid later to see whether
    // the process itself has gone.
    const int pid = agent->child->pid();
    put_in_slot(id, std::move(*agent));
    return pid;
  }
  // Reads the slot under its lock, so it does not see an agent halfway through being put in or
  // taken out. The slot is a parameter and not a capture, so the coroutine keeps its own copy.
  bool has_agent(const std::string& id) {
    auto slot = run(live_slot(id));
    return run([](LiveSession slot) -> boost::asio::awaitable<bool> {
      auto guard = co_await slot->lock.lock();
      co_return slot->agent.has_value();
    }(slot));
  }
};

TEST_F(BotKickoffTest, ANewChatStopsTheOtherChatsAgentsAndCarriesTheirConversation) {
  auto ada = bot("hi");
  const int first = running_chat("c1", ada.path, "2026-01-02T09:00:00.000Z");
  // This folder ends in a slash, and the chat still has to count as the bot's.
  const int second = running_chat("c2", ada.path + "/", "2026-01-02T10:00:00.000Z");
  run(kickoff_bot_chat(HarnessKind::Kind::Codex, "new", ada.path));
  // The slots are empty as soon as the kickoff returns, while the processes may take longer to
  // end, so their exit is waited for.
  EXPECT_FALSE(has_agent("c1"));
  EXPECT_FALSE(has_agent("c2"));
  EXPECT_TRUE(
      eventually([&] { return !shared::process_alive(first) && !shared::process_alive(second); }));
  auto note = bots::take_handoff("new");
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->starts_with("[Nolm: the user just moved you, this bot, to Codex. ")) << *note;
  const auto c1 = note->find("c1.jsonl"), c2 = note->find("c2.jsonl");
  // npos is the largest position, so c1 < c2 alone would also hold with c2 missing; hence both are
  // checked.
  EXPECT_TRUE(c1 != std::string::npos && c2 != std::string::npos && c1 < c2)
      << "both chats' logs, oldest first: " << *note;
  EXPECT_FALSE(bots::chat_greeted("new")) << "a later chat is not greeted";

  // A note already pending stays; the agents still stop.
  const int third = running_chat("c3", ada.path, "2026-01-02T11:00:00.000Z");
  bots::offer_handoff("newer", "[kept]\n\n");
  run(kickoff_bot_chat(HarnessKind::Kind::ClaudeCode, "newer", ada.path));
  EXPECT_FALSE(has_agent("c3"));
  EXPECT_TRUE(eventually([&] { return !shared::process_alive(third); }));
  EXPECT_EQ(bots::take_handoff("newer"), "[kept]\n\n");
}

TEST_F(BotKickoffTest, AnOnlyChatIsGreetedOnceAndARoutineRunIsLeftAlone) {
  auto ada = bot("hi");
  // The index holds no other chat yet, which makes this the bot's only one.
  run(kickoff_bot_chat(HarnessKind::Kind::ClaudeCode, "first", ada.path));
  auto note = bots::take_handoff("first");
  ASSERT_TRUE(note);
  EXPECT_TRUE(
      note->starts_with("[Nolm: your chat opened on these messages of yours, which the "
                        "user has read:\n\n> Hi! I'm Ada,"))
      << *note;
  // A blank line within the quoted messages is written as a bare >, which keeps them one quote.
  EXPECT_NE(note->find("\n>\n> What should I call you?\n\n"), std::string::npos) << *note;
  EXPECT_TRUE(bots::chat_greeted("first"));

  const int pid = running_chat("c1", ada.path, "2026-01-02T09:00:00.000Z");
  // c1 has a live agent that an ordinary kickoff would stop, as the test above shows. The kickoff
  // has to fall between enter and leave, which mark the session as a routine's run.
  routines::enter_opening_run("run", "r1");
  run(kickoff_bot_chat(HarnessKind::Kind::ClaudeCode, "run", ada.path));
  routines::leave_opening_run("run");
  EXPECT_TRUE(has_agent("c1"));
  EXPECT_TRUE(shared::process_alive(pid));
  EXPECT_FALSE(bots::take_handoff("run"));

  bot();  // without a welcome text: no greeting note at all
  run(kickoff_bot_chat(HarnessKind::Kind::ClaudeCode, "plain", (home() / "elsewhere").string()));
  EXPECT_FALSE(bots::take_handoff("plain"));
}

}  // namespace
}  // namespace nolm::engine
