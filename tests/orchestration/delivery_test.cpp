// Nolm's own messages into sessions, with real sessions of the fake Claude
// Code: kickoffs into the chat a session is reached through, passed
// messages that skip settled sessions, and the report of a task's finished
// turn to its bot's chat or, for a parent on another machine, into
// "parent-reports.json".

#include "orchestration/delivery.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "bots/session_notes.h"
#include "live_sessions_support.h"
#include "orchestration/bindings.h"
#include "orchestration/messages.h"
#include "orchestration/parent_report.h"
#include "remote/parent_reports.h"
#include "store/json_file.h"

namespace nolm::orchestration {
namespace {

using records::ApprovalPolicy;
using records::SessionIndexItem;
using testing::run;

class DeliveryTest : public testing::LiveSessionsTest {
 protected:
  DeliveryTest() { bind_orchestration(); }

  std::vector<records::UserMessage> users(const std::string& id) {
    std::vector<records::UserMessage> out;
    for (const auto& event : logged(id)) {
      if (const auto* user = std::get_if<records::UserMessage>(&event.payload))
        out.push_back(*user);
    }
    return out;
  }
  void bot_with_two_chats() {
    ada_ = add_bot("b1", "Ada");
    new_session("ada-old", ada_);
    change_entry("ada-old", [](SessionIndexItem& e) { e.created = "2026-01-01T00:00:00.000Z"; });
    new_session("ada-new", ada_);
  }
  remote::ParentReports reports() {
    auto read =
        store::read_json_file_blocking<remote::ParentReports>(home() / "parent-reports.json");
    EXPECT_TRUE(read) << read.error().message;
    return read ? *read : remote::ParentReports{};
  }
  // A version-7 id whose time lies `ago` in the past.
  static std::string id_made(std::chrono::system_clock::duration ago) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        (std::chrono::system_clock::now() - ago).time_since_epoch())
                        .count();
    char text[64];
    std::snprintf(text, sizeof text, "%08llx-%04llx-7000-8000-000000000000",
                  static_cast<unsigned long long>(ms >> 16),
                  static_cast<unsigned long long>(ms & 0xffff));
    return text;
  }
  std::string ada_;
};

TEST_F(DeliveryTest, AKickoffLandsInTheBotsNewestChatMarkedAsTheAppsOwn) {
  bot_with_two_chats();
  ASSERT_TRUE(run(send_kickoff("ada-old", "Review: the last turn", sink())));
  ASSERT_TRUE(eventually([&] { return users("ada-new").size() == 2; }));
  EXPECT_EQ(users("ada-new")[1].text, "Review: the last turn");
  EXPECT_TRUE(users("ada-new")[1].kickoff);
  EXPECT_FALSE(users("ada-new")[1].from);
  EXPECT_EQ(users("ada-old").size(), 1u);
  EXPECT_FALSE(bots::is_kickoff("ada-new", "Review: the last turn")) << "taken by the turn";

  // A settled chat, or a session nobody has, gets nothing and is no failure.
  change_entry("ada-old", [](SessionIndexItem& e) { e.archived = true; });
  ASSERT_TRUE(run(send_kickoff("ada-old", "Review: again", sink())));
  ASSERT_TRUE(run(send_kickoff("nobody", "Review: again", sink())));
  EXPECT_EQ(users("ada-old").size(), 1u);
}

TEST_F(DeliveryTest, AKickoffWhoseSendFailsLeavesNoMark) {
  auto stored = session("odd");
  stored.harness = records::HarnessKind::from_id("not-an-agent");
  add(stored);
  auto sent = run(send_kickoff("odd", "Review: x", sink()));
  ASSERT_FALSE(sent);
  EXPECT_FALSE(bots::is_kickoff("odd", "Review: x"));
}

TEST_F(DeliveryTest, AMessageToASettledSessionIsNotSent) {
  new_session("gone");
  change_entry("gone", [](SessionIndexItem& e) { e.archived = true; });
  records::MessageSender sender{.session_id = "someone", .title = "Someone"};
  ASSERT_TRUE(run(deliver_to_session("gone", "hello", sender, sink())));
  ASSERT_TRUE(run(deliver_to_session("nobody", "hello", sender, sink())));
  EXPECT_EQ(users("gone").size(), 1u);
}

// The answer a bot's chat passes back to the bot that asked goes through
// the talk check like any bot message and counts twice in the pair's
// window: once as passed back, once as checked.
TEST_F(DeliveryTest, AnAnswerPassedBackToABotIsCheckedAndCountedAgain) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(5);
  bots::set_bot_talk_clock_for_tests([&now] { return now; });
  ada_ = add_bot("ada", "Ada");
  new_session("ada-chat", ada_);
  new_session("bea-chat", add_bot("bea", "Bea"));
  const std::string reply = "[reply from the Nolm bot \"Bea\" (bea-chat) to your question";
  struct Case {
    std::string chain;
    uint32_t hop;
    bool answered;
  } cases[] = {
      {"x1", 1, true}, {"x4", 4, false},  // the answer would be the exchange's fifth message
  };
  for (const auto& c : cases) {
    const size_t had = users("ada-chat").size();
    records::MessageSender ask{.session_id = "ada-chat",
                               .title = "Ada",
                               .bot_id = "ada",
                               .chain = c.chain,
                               .hop = c.hop,
                               .ask = true};
    ASSERT_TRUE(run(send_session_message("bea-chat", "how far?", std::nullopt, ask, sink())));
    if (c.answered) {
      ASSERT_TRUE(eventually([&] { return users("ada-chat").size() == had + 1; })) << c.chain;
      const auto answer = users("ada-chat").back();
      EXPECT_TRUE(answer.text.starts_with(reply)) << answer.text;
      ASSERT_TRUE(answer.from);
      EXPECT_EQ(answer.from->chain, c.chain);
      EXPECT_EQ(answer.from->hop, c.hop + 1);
      EXPECT_EQ(answer.from->reply, true);
    } else {
      ASSERT_TRUE(eventually([&] { return !notices("bea-chat").empty(); })) << c.chain;
      EXPECT_EQ(notices("bea-chat"),
                (std::vector<std::string>{"Nolm stopped Bea messaging Ada: they had gone back "
                                          "and forth 4 times. A message from you starts fresh."}));
      EXPECT_EQ(users("ada-chat").size(), had) << "a refused answer is not passed";
    }
    ASSERT_TRUE(eventually([&] {
      return !run(engine::is_turn_running("ada-chat")) && !run(engine::is_turn_running("bea-chat"));
    }));
  }
  // Counted: the allowed answer twice, the refused one once as passed back.
  int allowed = 0;
  while (bots::check_bot_message("ada", "bea", "later-" + std::to_string(allowed), 1, "m") ==
         bots::TalkVerdict::Allowed)
    ++allowed;
  EXPECT_EQ(allowed, 17);
}

TEST_F(DeliveryTest, AFinishedTasksTextReachesItsBotsChatPastSettledAncestors) {
  ada_ = add_bot("b1", "Ada");
  new_session("ada-chat", ada_);
  auto mid = session("mid", ApprovalPolicy::Auto, "ada-chat");
  mid.archived = true;
  add(mid);
  new_session("leaf", "", "mid");  // titled "first"; its first turn reports
  ASSERT_TRUE(eventually([&] { return users("ada-chat").size() == 2; }));
  EXPECT_EQ(users("ada-chat")[1].text,
            "[message from the Nolm session \"first\" (leaf)]\n\necho: first");
  ASSERT_TRUE(users("ada-chat")[1].from);
  EXPECT_EQ(users("ada-chat")[1].from->session_id, "leaf");
  EXPECT_FALSE(std::filesystem::exists(log_of("mid"))) << "the settled parent is skipped";

  // A task of a plain session works for no bot: nothing is reported.
  new_session("plain");
  new_session("plain-task", "", "plain");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time for a wrong report
  EXPECT_EQ(users("plain").size(), 1u);
}

TEST_F(DeliveryTest, AChildOfAParentOnAnotherMachineQueuesItsReportDroppingOldOnes) {
  const std::string old_id = id_made(std::chrono::hours(24 * 8));
  const std::string recent_id = id_made(std::chrono::hours(24 * 6));
  remote::ParentReports before;
  before.owed = {"child"};
  before.pending = {
      {.id = old_id, .child = "child", .parent = "far", .title = "t", .text = "old"},
      {.id = recent_id, .child = "child", .parent = "far", .title = "t", .text = "recent"},
      {.id = "no-time", .child = "child", .parent = "far", .title = "t", .text = "kept"},
  };
  ASSERT_TRUE(run(store::write_json_file(home() / "parent-reports.json", before)));
  ASSERT_TRUE(run(parent_report_task("nobody", "x", sink())));

  new_session("child", "", "far-parent");  // the parent is on another machine
  // Three before it (one a week old); its own comes last.
  ASSERT_TRUE(eventually([&] {
    auto pending = reports().pending;
    return !pending.empty() && pending.back().text == "echo: first";
  }));
  ASSERT_EQ(reports().pending.size(), 3u);
  auto after = reports();
  EXPECT_EQ(after.pending[0].text, "recent");
  EXPECT_EQ(after.pending[1].text, "kept");
  EXPECT_EQ(after.pending[2].text, "echo: first");
  EXPECT_EQ(after.pending[2].child, "child");
  EXPECT_EQ(after.pending[2].parent, "far-parent");
  EXPECT_EQ(after.pending[2].title, "first");
  EXPECT_EQ(after.pending[2].id[14], '7');

  // A child that is not owed writes nothing.
  const std::string file = testing::read_file(home() / "parent-reports.json");
  ASSERT_TRUE(run(parent_report_task("other", "x", sink())));
  new_session("other", "", "far-parent");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time for a wrong write
  EXPECT_EQ(testing::read_file(home() / "parent-reports.json"), file);
}

TEST_F(DeliveryTest, AParentReportsFileThatDoesNotParseIsNeverRewritten) {
  testing::write_file(home() / "parent-reports.json", "{\"owed\": [");
  add_session("child", ApprovalPolicy::Auto, "far-parent");
  auto reported = run(parent_report_task("child", "done", sink()));
  ASSERT_FALSE(reported);
  EXPECT_NE(reported.error().find("could not parse"), std::string::npos) << reported.error();
  EXPECT_FALSE(run(remote::push_parent_report("done", "child", "far-parent", "t")));
  EXPECT_EQ(testing::read_file(home() / "parent-reports.json"), "{\"owed\": [");
}

}  // namespace
}  // namespace nolm::orchestration
