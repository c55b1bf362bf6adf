// The real Claude Code in a bot's chat under a real headless server, against
// the scripted model API on loopback, learning: a turn in which the agent
// writes a rule into AGENTS.md and a memory file is committed once in the
// bot's name and shown as a "learned" event; the interface's diff shows both
// files before and after, and its undo commits one reversal, records it and
// tells the bot in a "Review:" kickoff that starts no review of its own; a
// second undo finds the file changed. A user's correction in a turn that
// changed no lesson is followed by one review kickoff, and a second
// correction within 300 s by none.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "bots/learn/lesson_files.h"
#include "bots/learning.h"

#include "support/fake_model_api.h"
#include "two_machines_support.h"

namespace nolm::testing {
namespace {

class RealClaudeLearning : public TwoMachines {
 protected:
  void start_with_model(const json& script) {
    model_.emplace(nolm::testing::start_fake_model_api(scratch_.path(), script.dump()));
    ASSERT_FALSE(model_->port.empty()) << model_->program.stderr_text();
    start(a_, nolm::testing::real_claude_environment(claude_, model_->port));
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
  json opened = drive(json::array({{{"name", "start"},
                                    {"cmd", "start_bot"},
                                    {"args",
                                     {{"id", made["bot"]["id"]},
                                      {"harness", "claude_code"},
                                      {"model", "sonnet"},
                                      {"effort", nullptr},
                                      {"permissionMode", "bypassPermissions"},
                                      {"fast", false}}},
                                    {"turn", true}}}));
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
                                   {"summary", "deploy-host"}}});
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

}  // namespace
}  // namespace nolm::testing
