// Attaching a task to a bot through the request handler and the
// dispatcher's command, with real sessions of the fake Claude Code: the
// refusals in their order, the task hidden below the bot's newest chat, the
// briefing in that chat, and the note the task's agent gets.

#include "orchestration/attach.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "dispatch/dispatch.h"
#include "json/codec.h"
#include "live_sessions_support.h"
#include "orchestration/bindings.h"
#include "orchestration/request_handler.h"
#include "orchestration/task_texts.h"
#include "store/session_log.h"

namespace nolm::orchestration {
namespace {

using records::ApprovalPolicy;
using records::SessionIndexItem;
using testing::run;

class AttachTest : public testing::LiveSessionsTest {
 protected:
  AttachTest() { bind_orchestration(); }

  protocol::Response attach(const std::string& session_id, const std::string& bot) {
    auto context = ctx();
    protocol::Request request = protocol::AttachSession{session_id, bot};
    return run(handle_cli_request(context, request));
  }
  // Two chats for Ada, the newer one created later; none for Bea.
  void two_bots() {
    ada_ = add_bot("b1", "Ada");
    add_bot("b2", "Bea");
    new_session("ada-old", ada_);
    change_entry("ada-old", [](SessionIndexItem& e) { e.created = "2026-01-01T00:00:00.000Z"; });
    new_session("ada-new", ada_);
  }
  std::string ada_;
};

TEST_F(AttachTest, RefusalsComeInTheirOrderBeforeAnythingChanges) {
  two_bots();
  add_session("plain");
  add_session("ada-task", ApprovalPolicy::Auto, "ada-new");
  add_session("deep-task", ApprovalPolicy::Auto, "ada-task");
  auto settled = session("settled");
  settled.archived = true;
  add(settled);
  auto settled_task = session("settled-task", ApprovalPolicy::Auto, "ada-new");
  settled_task.archived = true;
  add(settled_task);
  const std::string index_before = testing::read_file(home() / "index.json");
  const std::string elsewhere =
      " (a task attaches to a bot on the machine you ask; `nolm --machine <name> session "
      "attach` asks another)";
  struct Case {
    std::string session;
    std::string bot;
    std::string error;
  } cases[] = {
      // The bot is looked up first, even for a session nobody has.
      {"nobody-has-it", "Zed", "no bot named \"Zed\" — `nolm bot ls` lists them" + elsewhere},
      // Not here and no machine to ask: the search across machines answers.
      {"nobody-has-it", "Ada",
       "no session nobody-has-it on Ada's machine or any machine it reaches. A bot collects its "
       "tasks' reports itself, so add the task's machine to the bot's with `nolm machine add`"},
      {"ada-old", "Bea", "session ada-old is a bot's own chat, not a task"},
      {"ada-task", "Bea", "session ada-task is already a bot's task — detach it first"},
      {"deep-task", "Ada", "session deep-task is already a bot's task — detach it first"},
      {"settled-task", "Bea", "session settled-task is already a bot's task — detach it first"},
      {"settled", "Ada", "session settled is settled — unsettle it first"},
      {"plain", "Bea", "Bea has no chat yet. Write to it once, then attach the task."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(attach(c.session, c.bot)), c.error) << c.session << " to " << c.bot;
  }
  // A list of remote tasks that does not parse could hold the session: the
  // search across machines does not start.
  testing::write_file(home() / "remote-tasks.json", "[{\"machine\":");
  const std::string damaged = error_of(attach("nobody-has-it", "Ada"));
  EXPECT_TRUE(damaged.starts_with("could not parse ")) << damaged;
  EXPECT_EQ(testing::read_file(home() / "index.json"), index_before);
  EXPECT_TRUE(changed_ids().empty());
}

// Not here, and the one other machine could not be asked: the refusal names
// it by its name alone.
TEST_F(AttachTest, AMachineThatCouldNotBeAskedIsNamedWhenNoneHoldsTheSession) {
  two_bots();
  testing::write_file(
      home() / "servers.json",
      nlohmann::json::array({{{"id", "m-gone"}, {"name", "gone"}, {"url", "ws://127.0.0.1:1"}}})
          .dump(2));
  testing::write_file(home() / "credentials.json", R"({"server:m-gone":"tok"})");
  std::filesystem::permissions(
      home() / "credentials.json",
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(error_of(attach("nowhere", "Ada")),
            "no session nowhere here or on any machine that answered \u2014 gone could not be "
            "asked, so try again, or name its machine with --machine");
}

TEST_F(AttachTest, TheTaskGoesBelowTheNewestChatAndTheBotIsBriefedInIt) {
  two_bots();
  new_session("planner");
  new_session("task", "", "planner");  // a plain session's task: its parent is replaced
  change_entry("task", [](SessionIndexItem& e) {
    e.branch = "feature/x";
    e.pinned = true;
    e.aside = true;
    e.hidden = false;
  });
  auto answer = answer_as<protocol::response::Session>(attach("task", "ada"));
  EXPECT_EQ(answer.session.session_id, "task");

  auto task = entry("task");
  EXPECT_EQ(task.parent_session_id, "ada-new");
  EXPECT_TRUE(task.hidden);
  EXPECT_FALSE(task.pinned);
  EXPECT_FALSE(task.aside);
  EXPECT_FALSE(task.adopted_by);
  const auto changed = changed_ids();
  EXPECT_NE(std::ranges::find(changed, "task"), changed.end());

  ASSERT_TRUE(eventually([&] { return user_texts("ada-new").size() == 2; }));
  EXPECT_EQ(user_texts("ada-new")[1],
            "[message from the Nolm session \"first\" (task)]\n\nAttached: the user handed you "
            "this task, started outside your chat. It is yours now like a task you started: its "
            "reports come to you after every turn, and you can message, settle and stop it. It "
            "runs in " +
                project() +
                " on branch feature/x. It is idle, last active 1m ago. Its last message:\n\n"
                "echo: first");
  EXPECT_EQ(user_texts("ada-old").size(), 1u);

  // The task's agent is told, in front of its next turn, where its reports go.
  ASSERT_TRUE(eventually([&] { return !run(engine::is_turn_running("ada-new")); }));
  auto context = ctx();
  protocol::Request next = protocol::SendMessage{"task", "carry on", std::nullopt};
  ASSERT_TRUE(
      std::holds_alternative<protocol::response::Sent>(run(handle_cli_request(context, next))));
  EXPECT_TRUE(eventually([&] {
    return echoed("task",
                  "[Nolm: the user handed this session to the bot \"Ada\". Nolm now sends your "
                  "final message of each turn to it automatically, so end each turn with what it "
                  "needs to know, and don't send that message yourself. It may message you with "
                  "`nolm session send`.]\n\ncarry on");
  }));
  // Its report of that turn now reaches the bot's chat.
  EXPECT_TRUE(eventually([&] {
    auto texts = user_texts("ada-new");
    return texts.size() == 3 &&
           texts[2].starts_with(
               "[message from the Nolm session \"first\" "
               "(task)]\n\necho: [Nolm: the user handed") &&
           !run(engine::is_turn_running("ada-new"));
  })) << user_texts("ada-new").back();
}

TEST_F(AttachTest, TheRequestServerAnswersTheAttachedSession) {
  two_bots();
  add_session("wired");
  auto answer = over_socket({{"cmd", "attach_session"}, {"sessionId", "wired"}, {"bot", "Ada"}});
  ASSERT_EQ(answer["status"], "session") << answer.dump();
  EXPECT_EQ(answer["session"]["sessionId"], "wired");
  EXPECT_EQ(entry("wired").parent_session_id, "ada-new");
  auto again = over_socket({{"cmd", "attach_session"}, {"sessionId", "wired"}, {"bot", "Ada"}});
  EXPECT_EQ(again["message"], "session wired is already a bot's task — detach it first");
}

TEST_F(AttachTest, TheDispatcherCommandAnswersTheRecordAndATaskNotLiveGetsNoNote) {
  two_bots();
  add_session("stored");  // in the index only: no agent runs
  change_entry("stored", [](SessionIndexItem& e) {
    e.modified = format_rfc3339(std::chrono::system_clock::now() - std::chrono::hours(3) -
                                std::chrono::minutes(10));
  });
  auto answer = run(dispatch::dispatch_command(
      "attach_session", json::from_str<json::Value>(R"({"sessionId":"stored","bot":"b1"})").value(),
      sink()));
  ASSERT_TRUE(answer.ok) << answer.text;
  auto record = nlohmann::json::parse(answer.text);
  EXPECT_EQ(record["sessionId"], "stored");
  EXPECT_EQ(record["parentSessionId"], "ada-new");
  EXPECT_EQ(record["hidden"], true);
  ASSERT_TRUE(eventually([&] { return user_texts("ada-new").size() == 2; }));
  EXPECT_NE(user_texts("ada-new")[1].find(
                "It is idle, last active 3h ago. Its last message:\n\n(it wrote none)"),
            std::string::npos)
      << user_texts("ada-new")[1];
  EXPECT_EQ(bots::take_handoff("stored"), std::nullopt);

  auto refused = run(dispatch::dispatch_command(
      "attach_session", json::from_str<json::Value>(R"({"sessionId":"stored","bot":"b1"})").value(),
      sink()));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "\"session stored is already a bot's task — detach it first\"");
}

TEST_F(AttachTest, ABriefingThatCannotBeDeliveredIsLoggedAndTheAttachStillHolds) {
  ada_ = add_bot("b1", "Ada\"]");
  // The bot's chat runs an agent this build cannot start.
  auto chat = session("ada-chat", ApprovalPolicy::Auto, std::nullopt, ada_);
  chat.harness = records::HarnessKind::from_id("not-an-agent");
  add(chat);
  new_session("task");
  ::testing::internal::CaptureStderr();
  auto answer = attach("task", "b1");
  const std::string logged_text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer_as<protocol::response::Session>(answer).session.session_id, "task");
  EXPECT_EQ(entry("task").parent_session_id, "ada-chat");
  EXPECT_NE(logged_text.find("[attach] could not brief Ada\"] on task: "), std::string::npos)
      << logged_text;
  // The bot's name goes into the note with its quote and bracket made blanks.
  auto note = bots::take_handoff("task");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->rfind("[Nolm: the user handed this session to the bot \"Ada  \". ", 0), 0u)
      << *note;
}

TEST(AttachTexts, AgesAreWrittenInOneUnitTruncated) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  struct Case {
    system_clock::duration ago;
    std::string text;
  } cases[] = {
      {seconds(30), "1m"},
      {minutes(59), "59m"},
      {minutes(59) + seconds(59), "59m"},
      {hours(3) + minutes(10), "3h"},
      {hours(23) + minutes(59), "23h"},
      {hours(53), "2d"},
      {-minutes(5), "1m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(age_text(format_rfc3339(now - c.ago), now), c.text) << c.text;
  }
  EXPECT_EQ(age_text("not a time", now), "1m");
}

TEST_F(AttachTest, TheLastMessageQuotedIsTheNewestVisibleTextCutToItsLast4000Characters) {
  new_session("long");
  std::string long_text(10000, 'x');
  long_text.replace(0, 3, "abc");
  long_text.replace(long_text.size() - 3, 3, "end");
  auto context = ctx();
  protocol::Request msg = protocol::SendMessage{"long", long_text, std::nullopt};
  ASSERT_TRUE(
      std::holds_alternative<protocol::response::Sent>(run(handle_cli_request(context, msg))));
  ASSERT_TRUE(eventually([&] { return echoed("long", long_text); }));
  auto last = run(last_agent_message("long"));
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(last->size(), 4000u);
  EXPECT_TRUE(last->ends_with("end"));
}

// A subagent's words are not the task's own last message.
TEST_F(AttachTest, TheLastMessageIsTheMainAgentsNotASubagents) {
  new_session("helped");
  auto said = [](uint64_t seq, std::optional<records::Subagent> by, std::string text) {
    return run(store::append_session_event(records::new_agent_event(
        "helped", records::HarnessKind::Kind::ClaudeCode, seq, std::nullopt, std::move(by),
        records::AssistantText{.block = std::nullopt, .text = std::move(text)})));
  };
  ASSERT_TRUE(said(1000, std::nullopt, "mine"));
  ASSERT_TRUE(said(1001, records::Subagent{.id = "t1", .label = "Explore"}, "theirs"));
  auto last = run(last_agent_message("helped"));
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(*last, "mine");
}

}  // namespace
}  // namespace nolm::orchestration
