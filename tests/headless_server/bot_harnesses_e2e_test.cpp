// A bot's chat on Codex (the real program, against the scripted model API)
// and on the fake Grok and fx, under the real nolm-serve: the bot's folder left in
// an older layout is brought to the current one when the chat's agent
// starts (one commit, USER.md for the known name, both notes in the first
// message) and the agent is told the bot's brief; a later start with
// nothing to move commits nothing, and one that finds INSTRUCTIONS.md back
// moves it again, the resumed conversation too.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "codex/codex_peer.h"
#include "support/fake_model_api.h"
#include "support/source_paths.h"
#include "two_machines_support.h"

namespace nolm::testing {
namespace {

using namespace std::chrono_literals;

struct BotAgent {
  const char* harness;
  const char* model;
};

class BotOnAnotherAgent : public TwoMachines, public ::testing::WithParamInterface<BotAgent> {
 protected:
  bool real_codex() const { return std::string_view(GetParam().harness) == "codex"; }

  void start_server() {
    const fs::path agents = fs::path(NOLM_SOURCE_DIR) / "tests/peers/agents/node_modules/.bin";
    const fs::path fakes = fs::path(NOLM_SOURCE_DIR) / "tests/peers/fake-agents";
    fs::create_directories(scratch_ / "codex-home");
    fs::create_directories(scratch_ / "grok-home");
    fs::create_directories(scratch_ / "fx");
    write_file(scratch_ / "fx" / "models.json", R"({"ids":["grok-4.7"]})");
    // fx takes a system prompt where it offers to.
    write_file(scratch_ / "fx" / "script.json", R"({"systemPrompt":true})");
    codex::testing::write_codex_config(scratch_ / "codex-home",
                                       "http://127.0.0.1:" + model_->port + "/v1");
    start(a_, {{"PATH", (real_codex() ? agents : fakes).string()},
               {"CODEX_HOME", (scratch_ / "codex-home").string()},
               {"FAKE_API_KEY", "sk-fake"},
               {"GROK_HOME", (scratch_ / "grok-home").string()},
               {"FAKE_GROK_LOG", grok_log_.string()},
               {"FAKE_FX_DIR", (scratch_ / "fx").string()}});
  }

  // What the agent was told to start with, and the prompts it was sent, in
  // order: the Responses requests' instructions and newest user input for
  // Codex, the fakes' session/new rules (fx: system prompt) and
  // session/prompt texts.
  std::pair<std::string, std::vector<std::string>> told() {
    std::string rules;
    std::vector<std::string> prompts;
    const std::string_view harness = GetParam().harness;
    std::istringstream in(read_file(real_codex()        ? scratch_ / "requests.jsonl"
                                    : harness == "grok" ? grok_log_
                                                        : scratch_ / "fx" / "acp.log"));
    for (std::string line; std::getline(in, line);) {
      json m = json::parse(line, nullptr, false);
      if (!m.is_object()) continue;
      if (real_codex()) {
        const json& body = m["body"];
        if (!body.contains("input")) continue;
        if (rules.empty()) rules = body.value("instructions", "") + body["input"].dump();
        std::string newest;
        for (const auto& item : body["input"]) {
          if (item.value("role", "") == "user") newest = item["content"].dump();
        }
        if (prompts.empty() || prompts.back() != newest) prompts.push_back(newest);
      } else if (m.value("method", "") == "session/new") {
        const json& params = m["params"];
        rules = harness == "grok" ? params.value("rules", "") : params["systemPrompt"].dump();
      } else if (m.value("method", "") == "session/prompt") {
        prompts.push_back(m["params"]["prompt"].dump());
      }
    }
    return {rules, prompts};
  }

  std::vector<std::string> subjects(const fs::path& folder) {
    std::vector<std::string> out;
    std::istringstream in(git_in(folder, {"log", "--format=%s"}));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::optional<FakeModelApi> model_;
  fs::path grok_log_ = scratch_ / "grok.log";
};

TEST_P(BotOnAnotherAgent, TheOldFolderIsMovedAtTheAgentsStartAndItHearsTheBrief) {
  if (real_codex() &&
      !fs::exists(fs::path(NOLM_SOURCE_DIR) / "tests/peers/agents/node_modules/.bin/codex")) {
    GTEST_SKIP() << "Codex is not installed under tests/peers/agents";
  }
  model_.emplace(start_fake_model_api(scratch_.path(), "[]"));
  ASSERT_FALSE(model_->port.empty()) << model_->program.stderr_text();
  ASSERT_NO_FATAL_FAILURE(start_server());

  json made = request(a_, {{"cmd", "create_bot"}, {"name", "Ada"}});
  ASSERT_EQ(made["status"], "bot") << made.dump();
  const std::string id = made["bot"]["id"];
  const fs::path folder = std::string(made["bot"]["path"]);
  // The layout of an older version: the brief in a tracked INSTRUCTIONS.md,
  // no AGENTS.md, no docs folder; the user's name known.
  fs::remove(folder / "AGENTS.md");
  fs::remove_all(folder / "docs");
  write_file(folder / "INSTRUCTIONS.md", "Keep the books.\n");
  git_in(folder, {"add", "-A"});
  git_in(folder, {"commit", "-q", "-m", "old layout"});
  write_file(a_.home / "bots" / ".user-name", "Grace\n");

  json started = link_calls(a_, json::array({{{"name", "start"},
                                              {"cmd", "start_bot"},
                                              {"args",
                                               {{"id", id},
                                                {"harness", GetParam().harness},
                                                {"model", GetParam().model},
                                                {"effort", nullptr},
                                                {"permissionMode", "auto"},
                                                {"fast", false}}},
                                              {"turn", true}}}));
  ASSERT_TRUE(started["start"].contains("ok")) << started.dump(1);
  const std::string chat = started["start"]["ok"]["sessionId"];
  EXPECT_EQ(started["start_turn"]["status"], "success") << started.dump(1);

  std::vector<std::string> moved = subjects(folder);
  ASSERT_GE(moved.size(), 3u) << git_in(folder, {"log", "--format=%s"});
  EXPECT_EQ(std::count(moved.begin(), moved.end(), "Move INSTRUCTIONS.md to AGENTS.md"), 1);
  const auto at = std::ranges::find(moved, "Move INSTRUCTIONS.md to AGENTS.md") - moved.begin();
  EXPECT_EQ(git_in(folder, {"show", "--format=", "--name-status", "--no-renames",
                            "HEAD~" + std::to_string(at)}),
            "A\tAGENTS.md\nD\tINSTRUCTIONS.md");
  EXPECT_EQ(read_file(folder / "AGENTS.md"), "Keep the books.\n");
  EXPECT_FALSE(fs::exists(folder / "INSTRUCTIONS.md"));
  EXPECT_EQ(read_file(folder / "USER.md"), "Grace\n");
  EXPECT_EQ(git_in(folder, {"status", "--porcelain"}), "");

  auto [rules, prompts] = told();
  EXPECT_NE(rules.find("# Your name is Ada"), std::string::npos) << rules;
  EXPECT_NE(rules.find(folder.string()), std::string::npos) << rules;
  ASSERT_FALSE(prompts.empty());
  EXPECT_NE(prompts[0].find("Your instructions moved from `INSTRUCTIONS.md` to `AGENTS.md`"),
            std::string::npos)
      << prompts[0];
  EXPECT_NE(prompts[0].find("Your folder now has `docs/`."), std::string::npos) << prompts[0];

  // A second start, with nothing left to move: no commit, no note.
  const std::string head = git_in(folder, {"rev-parse", "HEAD"});
  auto restart = [&] {
    a_.program->stop(15s);
    ASSERT_EQ(a_.program->wait(0ms), 0) << a_.program->stderr_text();
    ASSERT_NO_FATAL_FAILURE(start_server());
  };
  auto message = [&](const std::string& text) {
    return link_calls(a_, json::array({{{"name", "send"},
                                        {"cmd", "send_msg"},
                                        {"args",
                                         {{"sessionId", chat},
                                          {"prompt", text},
                                          {"attachmentPaths", json::array()},
                                          {"harness", GetParam().harness},
                                          {"model", GetParam().model},
                                          {"permissionMode", "auto"},
                                          {"fast", false},
                                          {"cwd", folder.string()},
                                          {"useWorktree", false},
                                          {"isNewSession", false}}},
                                        {"turn", true}}}));
  };
  ASSERT_NO_FATAL_FAILURE(restart());
  json second = message("second start");
  EXPECT_EQ(second["send_turn"]["status"], "success") << second.dump(1);
  EXPECT_EQ(git_in(folder, {"rev-parse", "HEAD"}), head);
  prompts = told().second;
  ASSERT_FALSE(prompts.empty());
  EXPECT_NE(prompts.back().find("second start"), std::string::npos) << prompts.back();
  EXPECT_EQ(prompts.back().find("[Nolm: Your"), std::string::npos) << prompts.back();

  // INSTRUCTIONS.md back (a copy from elsewhere): the next start, which
  // resumes the conversation, moves it in again.
  write_file(folder / "INSTRUCTIONS.md", "Water the plants.\n");
  ASSERT_NO_FATAL_FAILURE(restart());
  json third = message("third start");
  EXPECT_EQ(third["send_turn"]["status"], "success") << third.dump(1);
  moved = subjects(folder);
  EXPECT_EQ(std::count(moved.begin(), moved.end(), "Move INSTRUCTIONS.md to AGENTS.md"), 2)
      << git_in(folder, {"log", "--format=%s"});
  EXPECT_FALSE(fs::exists(folder / "INSTRUCTIONS.md"));
  EXPECT_NE(read_file(folder / "AGENTS.md").find("Water the plants."), std::string::npos);
  prompts = told().second;
  EXPECT_NE(prompts.back().find("third start"), std::string::npos) << prompts.back();
  EXPECT_NE(prompts.back().find("Your instructions moved from `INSTRUCTIONS.md`"),
            std::string::npos)
      << prompts.back();
}

INSTANTIATE_TEST_SUITE_P(Agents, BotOnAnotherAgent,
                         ::testing::Values(BotAgent{"codex", "gpt-6.2-sol"},
                                           BotAgent{"grok", "grok-fake"},
                                           BotAgent{"fx", "grok-4.7"}),
                         [](const ::testing::TestParamInfo<BotAgent>& info) {
                           return std::string(info.param.harness);
                         });

}  // namespace
}  // namespace nolm::testing
