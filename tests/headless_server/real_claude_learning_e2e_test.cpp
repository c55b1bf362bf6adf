// The real Claude Code in a bot's chat under a real headless server, against
// the scripted model API on loopback, learning: a turn in which the agent
// writes a rule into AGENTS.md and a memory file is committed once in the
// bot's name and shown as a "learned" event; the interface's diff shows both
// files before and after, and its undo commits one reversal, records it and
// tells the bot in a "Review:" kickoff that starts no review of its own; a
// second undo finds the file changed. A user's correction in a turn that
// changed no lesson is followed by one review kickoff, and a second
// correction within 300 s by none. The agent's react tool, and the
// `nolm session react` it runs, react to the user's newest typed message,
// never to Nolm's kickoff or a message passed in from another session.
// Once idle with a large conversation, the chat is compacted by Claude Code
// on Nolm's own "/compact".
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "bots/learn/lesson_files.h"
#include "bots/learning.h"

#include "support/fake_model_api.h"
#include "support/source_paths.h"
#include "two_machines_support.h"

namespace nolm::testing {
namespace {

class RealClaudeLearning : public TwoMachines {
 protected:
  void start_with_model(const json& script,
                        std::map<std::string, std::optional<std::string>> more = {}) {
    model_.emplace(nolm::testing::start_fake_model_api(scratch_.path(), script.dump()));
    ASSERT_FALSE(model_->port.empty()) << model_->program.stderr_text();
    auto env = nolm::testing::real_claude_environment(claude_, model_->port);
    env.merge(more);
    start(a_, env);
  }
  json drive(const json& plan) {
    json out = link_calls(a_, plan, "lesson_drive.py");
    if (out.contains("error")) ADD_FAILURE() << a_.program->stderr_text();
    return out;
  }
  // A send_msg step to the chat, in the mode that lets the agent run Bash.
  json message(const std::string& name, const std::string& text) const {
    return {{"name", name},
            {"cmd", "send_msg"},
            {"args",
             {{"sessionId", chat_},
              {"prompt", text},
              {"attachmentPaths", json::array()},
              {"harness", "claude_code"},
              {"model", "sonnet"},
              {"permissionMode", "bypassPermissions"},
              {"fast", false},
              {"cwd", folder_},
              {"useWorktree", false},
              {"isNewSession", false}}},
            {"turn", true}};
  }
  // The bot's first chat, opened with its greeting turn under "start".
  static json start_bot_step(const json& bot_id) {
    return {{"name", "start"},
            {"cmd", "start_bot"},
            {"args",
             {{"id", bot_id},
              {"harness", "claude_code"},
              {"model", "sonnet"},
              {"effort", nullptr},
              {"permissionMode", "bypassPermissions"},
              {"fast", false}}},
            {"turn", true}};
  }
  json lesson(const std::string& name, const std::string& cmd, const std::string& path) const {
    return {{"name", name},
            {"cmd", cmd},
            {"args", {{"sessionId", chat_}, {"commit", commit_}, {"path", path}}}};
  }
  // The chat's logged agent events of one type.
  std::vector<json> logged(const std::string& type) const {
    std::vector<json> out;
    std::istringstream in(read_file(a_.home / "sessions" / (chat_ + ".jsonl")));
    for (std::string line; std::getline(in, line);) {
      json event = json::parse(line, nullptr, false);
      if (event.is_object() && event["payload"].value("type", "") == type) {
        out.push_back(event["payload"]);
      }
    }
    return out;
  }
  int commits() const { return std::stoi(git_in(folder_, {"rev-list", "--count", "HEAD"})); }

  const fs::path claude_ =
      fs::path(NOLM_SOURCE_DIR) / "tests/peers/agents/node_modules/.bin/claude";
  std::optional<nolm::testing::FakeModelApi> model_;
  std::string chat_, folder_, commit_;
};

TEST_F(RealClaudeLearning, ALessonIsCommittedShownAndUndoneAndACorrectionReviewed) {
  if (!fs::exists(claude_)) GTEST_SKIP() << "Claude Code is not installed under tests/peers/agents";
  const std::string write =
      "printf '%s\\n' '- **Always** run the tests first' >> AGENTS.md && mkdir -p memory && "
      "printf 'The deploy host is db1\\n' > memory/deploy-host.md";
  json script = json::array(
      {{{"match", "LEARN-NOW"},
        {"tool_use",
         {{"name", "Bash"}, {"input", {{"command", write}, {"description", "Note a lesson"}}}}}},
       {{"match", "[tool_result]"}, {"text", "Noted."}}});
  start_with_model(script);
  ASSERT_NO_FATAL_FAILURE();

  json made = request(a_, {{"cmd", "create_bot"}, {"name", "Ada"}});
  ASSERT_EQ(made["status"], "bot") << made.dump();
  folder_ = made["bot"]["path"];
  json opened = drive(json::array({start_bot_step(made["bot"]["id"])}));
  chat_ = opened["start"]["ok"].value("sessionId", "");
  ASSERT_FALSE(chat_.empty()) << opened.dump(1);

  // The turn's two files: one commit by the bot, one "learned" event.
  const int before = commits();
  json learned = drive(json::array({[&] {
    json step = message("learn", "LEARN-NOW: keep what you learn");
    step["events"] = json::array({"learned"});
    return step;
  }()}));
  ASSERT_EQ(learned["learn_turn"]["status"], "success") << learned.dump(1);
  EXPECT_EQ(commits(), before + 1);
  commit_ = git_in(folder_, {"rev-parse", "HEAD"});
  EXPECT_EQ(git_in(folder_, {"log", "-1", "--format=%an"}), "Ada");
  const json files = json::array({{{"path", "AGENTS.md"},
                                   {"kind", "instructions"},
                                   {"change", "changed"},
                                   {"summary", "Always run the tests first"}},
                                  {{"path", "memory/deploy-host.md"},
                                   {"kind", "memory"},
                                   {"change", "added"},
                                   {"summary", "deploy-host.md"}}});
  const json event = {{"type", "learned"}, {"commit", commit_}, {"files", files}};
  EXPECT_EQ(learned["learn_learned"], event) << learned.dump(1);  // pushed
  EXPECT_EQ(logged("learned"), std::vector<json>{event});         // and logged

  // The diff of each file, then the undo of the rule and a second undo.
  json undo = drive(json::array({lesson("rules", "bot_learned_diff", "AGENTS.md"),
                                 lesson("memory", "bot_learned_diff", "memory/deploy-host.md"),
                                 [&] {
                                   json step = lesson("undo", "bot_undo_learned", "AGENTS.md");
                                   step["events"] = json::array({"learned_undone", "user_message"});
                                   step["then_turn"] = true;
                                   return step;
                                 }(),
                                 lesson("again", "bot_undo_learned", "AGENTS.md")}));
  EXPECT_EQ(undo["rules"]["ok"], (json{{"path", "AGENTS.md"},
                                       {"before", ""},
                                       {"after", "- **Always** run the tests first\n"}}))
      << undo.dump(1);
  EXPECT_EQ(undo["memory"]["ok"], (json{{"path", "memory/deploy-host.md"},
                                        {"before", ""},
                                        {"after", "The deploy host is db1\n"}}));
  EXPECT_EQ(undo["undo"]["ok"], nullptr) << undo.dump(1);
  EXPECT_EQ(undo["undo_learned_undone"],
            (json{{"type", "learned_undone"}, {"commit", commit_}, {"path", "AGENTS.md"}}));
  EXPECT_EQ(undo["undo_user_message"]["text"], bots::undo_notice("AGENTS.md", commit_));
  EXPECT_EQ(undo["undo_user_message"]["kickoff"], true);
  EXPECT_EQ(git_in(folder_, {"log", "-1", "--format=%an|%s"}),
            "Ada|Undone by the user: AGENTS.md from " + commit_.substr(0, 7));
  EXPECT_EQ(commits(), before + 2);  // the notice's turn changed nothing
  EXPECT_EQ(read_file(fs::path(folder_) / "AGENTS.md"), "");
  EXPECT_EQ(undo["again"]["err"], "AGENTS.md has changed since; ask the bot to undo it")
      << undo.dump(1);
  EXPECT_FALSE(fs::exists(fs::path(folder_) / ".git" / "nolm-undo.patch"));

  // A correction in a turn that changed no lesson: one review kickoff;
  // another correction at once: none. A last message lets a late one show.
  json corrected =
      drive(json::array({[&] {
                           json step = message("first", "No, that is not what I asked");
                           step["events"] = json::array({"user_message"});
                           step["then_turn"] = true;
                           return step;
                         }(),
                         message("second", "No, wrong again"), message("last", "thanks")}));
  const std::string review = corrected["first_user_message"].value("text", "");
  EXPECT_EQ(review, bots::review_text("The user just corrected you.")) << corrected.dump(1);
  int reviews = 0;
  for (const json& said : logged("user_message")) {
    if (said.value("text", "").starts_with("Review:")) {
      ++reviews;
      EXPECT_EQ(said.value("kickoff", false), true) << said.dump();
    }
  }
  EXPECT_EQ(reviews, 2);  // the undo notice and the one review
}

TEST_F(RealClaudeLearning, TheAgentsReactionsGoToTheUsersOwnMessage) {
  if (!fs::exists(claude_)) GTEST_SKIP() << "Claude Code is not installed under tests/peers/agents";
  const std::string eyes = "\U0001F440";
  json script = json::array(
      {{{"match", "The user reacted"},
        {"tool_use", {{"name", "mcp__nolm__react"}, {"input", {{"emoji", eyes}}}}}},
       {{"match", "PASSED-NOTE"},
        {"tool_use",
         {{"name", "Bash"},
          {"input", {{"command", "nolm session react " + eyes}, {"description", "React"}}}}}},
       {{"match", "[tool_result]"}, {"text", "Reacted."}}});
  start_with_model(script);
  ASSERT_NO_FATAL_FAILURE();
  json made = request(a_, {{"cmd", "create_bot"}, {"name", "Ada"}});
  ASSERT_EQ(made["status"], "bot") << made.dump();
  folder_ = made["bot"]["path"];
  const fs::path elsewhere = scratch_ / "elsewhere";
  fs::create_directories(elsewhere);
  json opened = drive(json::array({start_bot_step(made["bot"]["id"])}));
  chat_ = opened["start"]["ok"].value("sessionId", "");
  ASSERT_FALSE(chat_.empty()) << opened.dump(1);
  json typed = drive(json::array(
      {message("typed", "thanks for the plan"),
       send_msg_step("other", "other-1", elsewhere.string(), "hello", "sonnet", true)}));
  ASSERT_EQ(typed["typed_turn"]["status"], "success") << typed.dump(1);
  std::string typed_id, reply_id;
  {
    std::istringstream in(read_file(a_.home / "sessions" / (chat_ + ".jsonl")));
    for (std::string line; std::getline(in, line);) {
      json e = json::parse(line, nullptr, false);
      if (!e.is_object()) continue;
      const json& p = e["payload"];
      if (p.value("type", "") == "user_message" && !p.value("kickoff", false) &&
          !p.value("from", json()).is_object())
        typed_id = e["id"];
      if (p.value("type", "") == "assistant_text" && !typed_id.empty() && reply_id.empty())
        reply_id = e["id"];
    }
  }
  ASSERT_FALSE(typed_id.empty() || reply_id.empty());

  // The user's 👍 starts a kickoff turn, in which the agent reacts with its tool.
  json reacted = drive(json::array(
      {{{"name", "like"},
        {"cmd", "react_to_message"},
        {"args", {{"sessionId", chat_}, {"messageId", reply_id}, {"emoji", "\U0001F44D"}}},
        {"events", json::array({"reaction", "reaction"})},
        {"then_turn", true}}}));
  EXPECT_EQ(reacted["like"]["ok"], nullptr) << reacted.dump(1);
  EXPECT_EQ(reacted["like_reaction"]["messageId"], reply_id) << reacted.dump(1);
  EXPECT_EQ(reacted["like_reaction"]["byUser"], true);

  // A message passed in from the other session: the agent runs the client.
  json passed = request(a_, {{"cmd", "send_message"},
                             {"sessionId", chat_},
                             {"prompt", "PASSED-NOTE: the build is green"},
                             {"fromSessionId", "other-1"}});
  ASSERT_NE(passed.value("status", ""), "error") << passed.dump();
  ASSERT_TRUE(eventually([&] { return logged("reaction").size() >= 3; }, std::chrono::minutes(2)))
      << a_.program->stderr_text();
  auto reactions = logged("reaction");
  ASSERT_EQ(reactions.size(), 3u);
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(reactions[i]["messageId"], typed_id) << reactions[i].dump();
    EXPECT_EQ(reactions[i]["emoji"], eyes);
    EXPECT_FALSE(reactions[i].contains("byUser")) << reactions[i].dump();
  }
  bool passed_in = false;
  for (const json& said : logged("user_message"))
    passed_in |= said.value("text", "").find("PASSED-NOTE") != std::string::npos &&
                 said.value("from", json()).is_object();
  EXPECT_TRUE(passed_in);
}

TEST_F(RealClaudeLearning, AnIdleLargeChatIsCompactedOnce) {
  if (!fs::exists(claude_)) GTEST_SKIP() << "Claude Code is not installed under tests/peers/agents";
  // The chat's turn reports 5,000 tokens in use, over the limit of 1,000;
  // idle for 8 s, passes every 5 s.
  json script = json::array({{{"match", "BIG-TURN"},
                              {"text", "Done."},
                              {"usage", {{"input_tokens", 5000}, {"output_tokens", 10}}}}});
  start_with_model(script,
                   {{"NOLM_AUTO_COMPACT_IDLE_SECS", "8"}, {"NOLM_AUTO_COMPACT_TOKENS", "1000"}});
  ASSERT_NO_FATAL_FAILURE();
  json made = request(a_, {{"cmd", "create_bot"}, {"name", "Ada"}});
  ASSERT_EQ(made["status"], "bot") << made.dump();
  folder_ = made["bot"]["path"];
  json sent = request(a_, {{"cmd", "send_to_bot"}, {"bot", "Ada"}, {"prompt", "BIG-TURN now"}});
  ASSERT_EQ(sent["status"], "bot_sent") << sent.dump();
  chat_ = sent["bot"].value("sessionId", "");
  ASSERT_TRUE(
      eventually([&] { return !logged("context_compacted").empty(); }, std::chrono::minutes(2)))
      << a_.program->stderr_text();
  std::vector<std::string> kickoffs;
  for (const json& said : logged("user_message"))
    if (said.value("kickoff", false)) kickoffs.push_back(said.value("text", ""));
  EXPECT_EQ(kickoffs, std::vector<std::string>{"/compact"});
  const std::string log = a_.program->stderr_text();
  EXPECT_NE(log.find("[auto compact " + chat_ + "] "), std::string::npos) << log;

  EXPECT_EQ(logged("context_compacted").size(), 1u);
}

}  // namespace
}  // namespace nolm::testing
