// The real Claude Code in a bot's chat under a real headless server, against
// the scripted model API on loopback: the bot is made and messaged through
// request lines on "nolm.sock", and the model's request log shows what the
// agent was told: the base text, a blank line and the bot's brief, with no
// roster note in the first message; after another bot's role changes the
// next message says so once; a task the bot starts with `nolm session new`
// is told how to report back; a plain session gets the base text alone.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "bots/agent_instructions.h"
#include "engine/agent_start.h"

#include "support/fake_model_api.h"
#include "two_machines_support.h"

namespace nolm::testing {
namespace {

using namespace std::chrono_literals;

class RealClaudeBot : public TwoMachines {
 protected:
  // The system texts and last user messages of the model requests whose
  // last user message holds `said`, in the order sent.
  std::vector<std::pair<std::string, std::string>> asked(const std::string& said) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(read_file(scratch_ / "requests.jsonl"));
    for (std::string line; std::getline(in, line);) {
      json request = json::parse(line, nullptr, false);
      if (!request.is_object() || !request.value("path", "").starts_with("/v1/messages")) continue;
      const json& body = request["body"];
      // Text blocks joined; a plain string as it is.
      auto text_of = [](const json& content) {
        if (content.is_string()) return content.get<std::string>();
        std::string joined;
        if (!content.is_array()) return joined;
        for (const auto& block : content) joined += block.value("text", "") + "\n";
        return joined;
      };
      std::string system = body.contains("system") ? text_of(body["system"]) : std::string();
      std::string first_user;
      for (const auto& m : body["messages"]) {
        if (m.value("role", "") == "system") system += text_of(m["content"]);
        // The newest user message: what this turn was sent.
        if (m.value("role", "") == "user") first_user = text_of(m["content"]);
      }
      if (first_user.find(said) != std::string::npos) out.emplace_back(system, first_user);
    }
    return out;
  }
  // The scripted model API and the server that points Claude Code at it.
  void start_with_model(const json& script) {
    model_.emplace(nolm::testing::start_fake_model_api(scratch_.path(), script.dump()));
    ASSERT_FALSE(model_->port.empty()) << model_->program.stderr_text();
    const std::string port = model_->port;
    start(a_, {{"PATH", claude_.parent_path().string()},
               {"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + port},
               {"ANTHROPIC_API_KEY", "sk-fake"},
               {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
               {"DISABLE_TELEMETRY", "1"},
               {"CLAUDE_CODE_MAX_RETRIES", "0"},
               {"IS_SANDBOX", "1"},
               {"CLAUDE_CONFIG_DIR", std::nullopt}});
  }

  const fs::path claude_ =
      fs::path(NOLM_SOURCE_DIR) / "tests/peers/agents/node_modules/.bin/claude";
  std::optional<nolm::testing::FakeModelApi> model_;
};

TEST_F(RealClaudeBot, TheBotsChatIsToldItsBriefAfterTheBaseText) {
  if (!fs::exists(claude_)) GTEST_SKIP() << "Claude Code is not installed under tests/peers/agents";
  json script = json::array();
  for (int i = 0; i < 6; ++i) script.push_back({{"text", "Noted."}});
  start_with_model(script);

  json made = request(a_, {{"cmd", "create_bot"}, {"name", "Ada"}});
  ASSERT_EQ(made["status"], "bot") << made.dump();
  const std::string folder = made["bot"]["path"];
  json sent = request(a_, {{"cmd", "send_to_bot"}, {"bot", "Ada"}, {"prompt", "hello there, Ada"}});
  ASSERT_NE(sent["status"], "error") << sent.dump() << a_.program->stderr_text();
  ASSERT_TRUE(eventually([&] { return !asked("hello there, Ada").empty(); }, 90s))
      << sent.dump() << a_.program->stderr_text() << model_->program.stderr_text()
      << read_file(scratch_ / "requests.jsonl").substr(0, 3000);

  const auto [system, first] = asked("hello there, Ada").front();
  const std::string& base = engine::claude_instructions();
  const size_t at = system.find(base + "\n\n");
  ASSERT_NE(at, std::string::npos) << system;
  const std::string brief = system.substr(at + base.size() + 2);
  EXPECT_NE(brief.find("Ada"), std::string::npos) << brief;
  EXPECT_NE(brief.find(folder), std::string::npos) << brief;
  EXPECT_EQ(first.find("[Nolm: the other bots"), std::string::npos) << first;
  EXPECT_EQ(first.find("The other bots, each with its role"), std::string::npos) << first;

  // Another bot's role changes: the next message says so once.
  std::string other_folder;
  for (const auto& b : read_json(a_.home / "bots.json")) {
    if (b["name"] != "Ada") other_folder = b["path"];
  }
  ASSERT_FALSE(other_folder.empty());
  write_file(fs::path(other_folder) / "AGENTS.md", "Keeps the release notes\n");
  for (const char* text : {"second message", "third message"}) {
    json again = request(a_, {{"cmd", "send_to_bot"}, {"bot", "Ada"}, {"prompt", text}});
    ASSERT_NE(again["status"], "error") << again.dump();
    ASSERT_TRUE(eventually([&] { return !asked(text).empty(); }, 90s)) << a_.program->stderr_text();
  }
  const std::string second = asked("second message").front().second;
  EXPECT_NE(second.find("[Nolm: the other bots changed. This replaces the list you were given."),
            std::string::npos)
      << second;
  EXPECT_NE(second.find("Keeps the release notes"), std::string::npos) << second;
  const std::string third = asked("third message").front().second;
  EXPECT_EQ(third.find("[Nolm: the other bots changed."), std::string::npos) << third;

  // A plain session in a project: the base text and nothing after it.
  json plain = request(
      a_,
      {{"cmd", "create_session"}, {"prompt", "plain hello"}, {"projectPath", a_.clone.string()}});
  ASSERT_EQ(plain["status"], "created") << plain.dump() << a_.program->stderr_text();
  ASSERT_TRUE(eventually([&] { return !asked("plain hello").empty(); }, 90s))
      << a_.program->stderr_text();
  const std::string plain_system = asked("plain hello").front().first;
  const size_t plain_at = plain_system.find(base);
  ASSERT_NE(plain_at, std::string::npos) << plain_system;
  EXPECT_EQ(plain_system.find(base + "\n\n"), std::string::npos) << plain_system;
  EXPECT_EQ(plain_system.find(folder), std::string::npos);
}

TEST_F(RealClaudeBot, ATaskTheBotStartsIsToldHowToReportBack) {
  if (!fs::exists(claude_)) GTEST_SKIP() << "Claude Code is not installed under tests/peers/agents";
  json script =
      json::array({{{"match", "SPAWN"},
                    {"tool_use",
                     {{"name", "Bash"},
                      {"input",
                       {{"command", "nolm session new 'Look at the notes' --project '" +
                                        a_.clone.string() + "' --no-worktree --title 'Ada task'"},
                        {"description", "Start a task"}}}}}},
                   {{"match", "[tool_result]"}, {"text", "Started it."}}});
  for (int i = 0; i < 4; ++i) script.push_back({{"text", "Noted."}});
  start_with_model(script);
  json made = request(a_, {{"cmd", "create_bot"}, {"name", "Ada"}});
  ASSERT_EQ(made["status"], "bot") << made.dump();
  json sent = request(a_, {{"cmd", "send_to_bot"}, {"bot", "Ada"}, {"prompt", "SPAWN a task"}});
  ASSERT_NE(sent["status"], "error") << sent.dump();
  ASSERT_TRUE(eventually([&] { return !asked("Look at the notes").empty(); }, 90s))
      << a_.program->stderr_text() << read_file(scratch_ / "requests.jsonl").substr(0, 4000);
  const std::string system = asked("Look at the notes").front().first;
  const std::string& base = engine::claude_instructions();
  const size_t at = system.find(base + "\n\n");
  ASSERT_NE(at, std::string::npos) << system;
  EXPECT_NE(system.find(std::string(bots::reporting_back_text()), at), std::string::npos) << system;
  EXPECT_NE(system.find("# Reporting back"), std::string::npos) << system;
}

}  // namespace
}  // namespace nolm::testing
