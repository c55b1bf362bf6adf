// The notes that go in front of a bot chat's next message.

#include <gtest/gtest.h>

#include "bots/bot_list.h"
#include "bots/chat_opening.h"
#include "bots/learn/turn_facts.h"
#include "bots/session_notes.h"
#include "bots/task_updates.h"
#include "engine/message_delivery.h"
#include "engine/turn_settings.h"
#include "engine_support.h"

namespace nolm::engine {
namespace {

using testing::LinkKind;
using testing::run;

// Builds a home folder with bots, their list and their chats. A chat belongs to a bot through its
// working folder alone, so the paths given to bot and add_chat must match.
class RosterNoteTest : public testing::EngineTest {
 protected:
  // Creates the bot's folder and an AGENTS.md whose heading is the role the roster later quotes.
  // The bot is not listed until save is called.
  bots::Bot bot(const std::string& id, const std::string& name, const std::string& role) {
    bots::Bot b;
    b.id = id;
    b.name = name;
    b.path = (home() / "bots" / id).string();
    b.created = "2026-01-02T03:04:05+00:00";
    std::filesystem::create_directories(b.path);
    nolm::testing::write_file(std::filesystem::path(b.path) / "AGENTS.md", "# " + role + "\n");
    return b;
  }
  // Replaces the whole list, so a call must name every bot that should remain.
  void save(const std::vector<bots::Bot>& list) {
    nolm::testing::write_file(home() / "bots.json", json::to_pretty_string(list));
  }
  // A routine id marks the session as a routine run, which gets neither roster nor folder notes.
  void add_chat(const std::string& id, const std::string& cwd,
                std::optional<std::string> routine = std::nullopt) {
    records::SessionIndexItem item;
    item.session_id = id;
    item.cwd = cwd;
    item.project_path = cwd;
    item.created = "2026-01-02T03:04:05.678Z";
    item.modified = item.created;
    item.routine_run = std::move(routine);
    ASSERT_TRUE(run(store::add_session(item)));
  }
  // Taking consumes: what is returned counts as delivered, so a second call tells whether anything
  // was left.
  std::optional<std::string> take(const std::string& id) { return run(take_roster_note(id)); }
  // The only bot's new chat "chat", opened on its greeting.
  void open_greeted_chat() {
    auto ada = bot("a", "Ada", "Keeps the books");
    // The welcome is set before the bot is saved and the chat opened, so both see it.
    ada.welcome = "hi";
    save({ada});
    add_chat("chat", ada.path);
    run(bots::open_bot_chat("chat", ada));
  }

  // Spells out the exact wording, including the blank line that parts a note from whatever follows
  // it.
  static std::string roster_note(const std::string& roster) {
    return "[Nolm: the other bots changed. This replaces the list you were given. " + roster +
           "]\n\n";
  }
};

TEST_F(RosterNoteTest, RosterGoesOnceAndAgainWhenTheBotsChange) {
  auto ada = bot("a", "Ada", "Keeps the books");
  auto bea = bot("b", "Bea", "Plans trips");
  save({ada, bea});
  add_chat("chat-a", ada.path + "/");  // a trailing "/" is still the bot's folder
  add_chat("chat-b", bea.path);
  add_chat("plain", home().string());

  const std::string first =
      roster_note("The other bots, each with its role:\n\n- \"Bea\": Plans trips");
  EXPECT_EQ(take("chat-a"), first);  // nothing was sent in this run yet
  EXPECT_EQ(take("chat-a"), std::nullopt);
  // The home folder is no bot's folder, so this chat gets no note at all.
  EXPECT_EQ(take("plain"), std::nullopt);
  EXPECT_TRUE(take("chat-b"));

  save({ada, bea, bot("c", "Cy", "Writes")});
  EXPECT_EQ(take("chat-a"), roster_note("The other bots, each with its role:\n\n- \"Bea\": Plans "
                                        "trips\n- \"Cy\": Writes"));
  // What was last given is kept per chat: "chat-a" having taken the new list does not use it up
  // for "chat-b". Each list leaves out the chat's own bot.
  EXPECT_EQ(take("chat-b"), roster_note("The other bots, each with its role:\n\n- \"Ada\": Keeps "
                                        "the books\n- \"Cy\": Writes"));
  EXPECT_EQ(take("chat-a"), std::nullopt);

  nolm::testing::write_file(home() / "bots.json", "{");  // unreadable: no roster, no failure
  // The queued note proves that a broken list costs only the roster and does not hold up the other
  // notes.
  bots::queue_bot_note(ada.path, bots::BotNoteKind::Renamed, "The user renamed you Ada.");
  EXPECT_EQ(take("chat-a"), "[Nolm: The user renamed you Ada.]\n\n");
}

TEST_F(RosterNoteTest, NotesComeInOrderAfterThePendingNote) {
  auto ada = bot("a", "Ada", "Keeps the books");
  save({ada});
  add_chat("chat", ada.path);
  bots::offer_handoff("chat", "[pending]\n\n");
  bots::queue_bot_note(ada.path + "/", bots::BotNoteKind::Renamed, "The user renamed you one");
  // Queued for another folder, this note must not reach the chat; it is still waiting there at the
  // end of the test.
  bots::queue_bot_note(home().string(), bots::BotNoteKind::Renamed, "The user renamed you there");
  bots::queue_bot_note(ada.path, bots::BotNoteKind::FolderHas, "Your folder now has two");
  records::SessionIndexItem chat;
  chat.session_id = "chat";
  chat.cwd = ada.path;
  bots::bot_task_updates(chat, "t2", "u", "the user deleted it", std::nullopt);
  // The order is fixed: the pending note, the roster, the folder's notes in the order they were
  // queued, then the task updates.
  EXPECT_EQ(take("chat"),
            "[pending]\n\n" + roster_note("There are no other bots yet.") +
                "[Nolm: The user renamed you one]\n\n[Nolm: Your folder now has two]\n\n"
                "[Since your last turn, outside this chat:\n- Task \"u\" (t2): the "
                "user deleted it.]\n\n");
  EXPECT_EQ(take("chat"), std::nullopt);  // taken is delivered
  EXPECT_EQ(bots::take_folder_notices(home().string()), "[Nolm: The user renamed you there]\n\n");
}

TEST_F(RosterNoteTest, RoutineRunsAndUnknownSessionsGetOnlyTheirPendingNote) {
  auto ada = bot("a", "Ada", "Keeps the books");
  save({ada});
  add_chat("run", ada.path, "routine-1");
  bots::queue_bot_note(ada.path, bots::BotNoteKind::CalledBy, "The user asked to be called Al");
  bots::offer_handoff("run", "[pending]\n\n");
  EXPECT_EQ(take("run"), "[pending]\n\n");
  // This session was never added to the index, so no folder is known for it and the pending note
  // is all it can get.
  bots::offer_handoff("nowhere", "[pending]\n\n");
  EXPECT_EQ(take("nowhere"), "[pending]\n\n");
  // The routine run did not consume the folder's note, which stays for the bot's next real chat.
  EXPECT_EQ(bots::take_folder_notices(ada.path), "[Nolm: The user asked to be called Al]\n\n");
}

TEST_F(RosterNoteTest, AFailedSendHandsTheWholeNoteBackWithoutASecondRoster) {
  auto ada = bot("a", "Ada", "Keeps the books");
  save({ada});
  add_chat("chat", ada.path);
  auto piped = testing::piped_agent("chat", LinkKind::Claude);
  // With the writer closed the message cannot reach the agent, so the turn fails after its note
  // was already taken.
  run(close_agent_writer(piped.writer()));
  TurnMessage message;
  message.text = "hello";
  EXPECT_FALSE(run(begin_agent_turn(piped.agent, message, sink())));
  // The roster already counted as given when the send failed, so it comes back as the pending
  // note. Building it again as well would put it here twice.
  EXPECT_EQ(take("chat"), roster_note("There are no other bots yet."));  // as the pending note
  EXPECT_EQ(take("chat"), std::nullopt);
}

TEST_F(RosterNoteTest, TurnStartLogsOwedOpeningsAndNotesTheMessageForLearning) {
  open_greeted_chat();
  auto piped = testing::piped_agent("chat", LinkKind::Claude);
  TurnMessage message;
  message.text = "hello";
  ASSERT_TRUE(run(begin_agent_turn(piped.agent, message, sink())));

  auto log = logged("chat");
  // The two owed openings are logged ahead of the user's message, so the log reads in the order
  // the user saw the chat.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(std::get<records::AssistantText>(log[0].payload).text.substr(0, 8), "Hi! I'm ");
  EXPECT_EQ(std::get<records::AssistantText>(log[1].payload).text, "What should I call you?");
  EXPECT_EQ(std::get<records::UserMessage>(log[2].payload).text, "hello");
  EXPECT_TRUE(bots::take_turn_facts("chat").user_wrote);

  auto lines = piped.lines_written();
  // The agent gets a single message: the openings reach it as a note in front of the text and not
  // as messages of their own.
  ASSERT_EQ(lines.size(), 1u);
  const std::string content = lines[0]["message"]["content"];
  EXPECT_TRUE(content.starts_with("[Nolm: your chat opened on these messages of yours"));
  // This pins the seam between two notes: the one about the openings ends, and the roster follows
  // directly.
  EXPECT_NE(content.find("The user's first message follows.]\n\n[Nolm: the other bots changed."),
            std::string::npos);
  EXPECT_TRUE(content.ends_with("There are no other bots yet.]\n\nhello"));
}

TEST_F(RosterNoteTest, OpeningsTheLogDidNotTakeStayOwedWithTheirNote) {
  open_greeted_chat();
  std::filesystem::create_directories(log_of("chat"));  // every append fails
  auto piped = testing::piped_agent("chat", LinkKind::Claude);
  TurnMessage message;
  message.text = "hello";
  EXPECT_FALSE(run(begin_agent_turn(piped.agent, message, sink())));
  // The first opening was shown before its append failed, and stays shown.
  EXPECT_EQ(emitted("agent_event").size(), 1u);

  std::filesystem::remove(log_of("chat"));
  ASSERT_TRUE(run(begin_agent_turn(piped.agent, message, sink())));
  auto log = logged("chat");
  // Both openings are logged by the second try, although the first of them had already been shown.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(std::get<records::AssistantText>(log[1].payload).text, "What should I call you?");
  auto lines = piped.lines_written();
  // The failed try wrote nothing to the agent, so the single line is the second try's, and it
  // still carries the note about the openings.
  ASSERT_EQ(lines.size(), 1u);
  const std::string content = lines[0]["message"]["content"];
  EXPECT_TRUE(content.starts_with("[Nolm: your chat opened on these messages of yours"));
}

}  // namespace
}  // namespace nolm::engine
