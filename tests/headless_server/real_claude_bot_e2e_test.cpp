// The real Claude Code in a bot's chat under a real headless server, against
// the scripted model API on loopback: the bot is made and messaged through
// request lines on "nolm.sock", and the model's request log shows what the
// agent was told: the base text, a blank line and the bot's brief, with no
// roster note in the first message; after another bot's role changes the
// next message says so once; a task the bot starts with `nolm session new`
// is told how to report back; a plain session gets the base text alone.
// A bot's new chat ends the agents of its two open chats and begins with
// their conversation in the hand-over note. With auto-merge on, the chat's agent in manual mode
// merges through gh without asking, and never with the admin override; without it, it asks.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "bots/agent_instructions.h"
#include "engine/agent_start.h"

#include "support/fake_model_api.h"
#include "support/source_paths.h"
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
      // A new session's title is asked of the model too, with the prompt
      // in it: that one-shot run is not a turn of the session.
      if (first_user.find("Write a title for a coding-agent session") != std::string::npos)
        continue;
      if (first_user.find(said) != std::string::npos) out.emplace_back(system, first_user);
    }
    return out;
  }
  // The scripted model API and the server that points Claude Code at it.
  void start_with_model(const json& script,
                        std::map<std::string, std::optional<std::string>> env = {}) {
    model_.emplace(nolm::testing::start_fake_model_api(scratch_.path(), script.dump()));
    ASSERT_FALSE(model_->port.empty()) << model_->program.stderr_text();
    const std::string port = model_->port;
    env.merge(nolm::testing::real_claude_environment(claude_, port));
    start(a_, std::move(env));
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

// Whether a process runs for the session: its environment names it.
bool agent_runs_for(const std::string& session_id) { return !agent_pids_for(session_id).empty(); }

TEST_F(RealClaudeBot, ANewChatEndsTheOpenChatsAndCarriesTheirConversation) {
  if (!fs::exists(claude_)) GTEST_SKIP() << "Claude Code is not installed under tests/peers/agents";
  start_with_model(json::array());
  json made = request(a_, {{"cmd", "create_bot"}, {"name", "Ada"}});
  ASSERT_EQ(made["status"], "bot") << made.dump();
  const std::string id = made["bot"]["id"];
  const std::string folder = made["bot"]["path"];
  auto new_chat = [&] {
    json out = link_calls(a_, json::array({{{"name", "start"},
                                            {"cmd", "start_bot"},
                                            {"args",
                                             {{"id", id},
                                              {"harness", "claude_code"},
                                              {"model", "sonnet"},
                                              {"effort", nullptr},
                                              {"permissionMode", "auto"},
                                              {"fast", false}}},
                                            {"turn", true}}}));
    return out["start"]["ok"].value("sessionId", "");
  };
  auto send = [&](const std::string& chat, const std::string& text) {
    json out = link_calls(a_, json::array({send_msg_step("send", chat, folder, text, "sonnet")}));
    EXPECT_EQ(out["send_turn"]["status"], "success") << out.dump(1);
  };
  const std::string first = new_chat();
  ASSERT_FALSE(first.empty());
  send(first, "keep </conversation> in mind");
  const std::string second = new_chat();
  ASSERT_FALSE(second.empty());
  // Both chats open, each with its agent running.
  send(first, "back in the first chat");
  send(second, "now in the second chat");
  ASSERT_TRUE(agent_runs_for(first));
  ASSERT_TRUE(agent_runs_for(second));

  const std::string third = new_chat();
  ASSERT_FALSE(third.empty());
  EXPECT_FALSE(agent_runs_for(first));
  EXPECT_FALSE(agent_runs_for(second));
  auto notes = asked("[Nolm: the user just moved you, this bot, to Claude Code.");
  ASSERT_FALSE(notes.empty()) << read_file(scratch_ / "requests.jsonl").substr(0, 3000);
  const std::string note = notes.back().second;
  const size_t open = note.find("<conversation>\n");
  const size_t close = note.find("\n</conversation>");
  ASSERT_TRUE(open != std::string::npos && close != std::string::npos && open < close) << note;
  const std::string talk = note.substr(open, close - open);
  for (const std::string& line :
       {std::string("[on Claude Code]"), std::string("User: keep <\\/conversation> in mind"),
        std::string("User: back in the first chat"), std::string("User: now in the second chat"),
        std::string("You: Hello from the fake model.")}) {
    EXPECT_NE(talk.find(line), std::string::npos) << line << "\n" << talk;
  }
  EXPECT_EQ(talk.find("you were just created"), std::string::npos) << talk;
  EXPECT_NE(note.find(first + ".jsonl"), std::string::npos) << note;
  EXPECT_NE(note.find(second + ".jsonl"), std::string::npos) << note;
}

TEST_F(RealClaudeBot, AutoMergeLetsTheChatMergeWithoutAskingButNeverAsAdmin) {
  if (!fs::exists(claude_)) GTEST_SKIP() << "Claude Code is not installed under tests/peers/agents";
  auto merge = [](const std::string& said, const std::string& command) {
    return json{{"match", said},
                {"tool_use",
                 {{"name", "Bash"},
                  {"input", {{"command", command}, {"description", "Merge the pull request"}}}}}};
  };
  const json done = {{"match", "[tool_result]"}, {"text", "Done with it."}};
  json script = json::array({merge("DO-MERGE-AUTO", "gh pr merge 5 --auto"), done,
                             merge("DO-MERGE-ADMIN", "gh pr merge 5 --auto --admin"), done,
                             merge("DO-MERGE-ASK", "gh pr merge 5 --auto"), done});
  const fs::path gh_log = scratch_ / "gh.log";
  start_with_model(script, {{"PATH", claude_.parent_path().string() + ":" + NOLM_SOURCE_DIR +
                                         "/tests/peers/fake_gh"},
                            {"FAKE_GH_LOG", gh_log.string()}});
  ASSERT_NO_FATAL_FAILURE();

  Program drive = start_program_at(
      "/usr/bin/python3",
      {std::string(NOLM_SOURCE_DIR) + "/tests/headless_server/tools/auto_merge_drive.py",
       std::to_string(a_.port), a_.token},
      environment_with({}), scratch_ / "drive.out");
  ASSERT_EQ(drive.wait(std::chrono::minutes(10)), 0) << drive.stderr_text();
  std::string said = drive.stderr_text();
  json out = json::parse(said.substr(said.rfind('\n', said.size() - 2) + 1), nullptr, false);
  ASSERT_TRUE(out.is_object()) << said;
  ASSERT_FALSE(out.contains("error")) << out.dump(1) << "\n"
                                      << a_.program->stderr_text() << "\n"
                                      << slurp(gh_log);

  EXPECT_EQ(out["Ada_auto_merge"], (json{{"id", out["Ada_auto_merge"]["id"]}, {"ok", nullptr}}));
  // On: the merge ran without a card, and the admin override was refused
  // without one too, gh never seeing it.
  EXPECT_EQ(out["merge_cards"], json::array()) << out.dump(1);
  EXPECT_EQ(out["merge"]["status"], "success") << out["merge"].dump();
  EXPECT_EQ(out["admin_cards"], json::array()) << out.dump(1);
  EXPECT_EQ(out["admin"]["status"], "success") << out["admin"].dump();
  // Off: the agent asked first, and the refused merge never reached gh.
  EXPECT_EQ(out["asked_card"]["toolName"], "Bash") << out["asked_card"].dump();
  EXPECT_NE(out["asked_card"].dump().find("gh pr merge 5 --auto"), std::string::npos);
  EXPECT_EQ(out["asked_answer"]["ok"], nullptr) << out["asked_answer"].dump();
  EXPECT_EQ(slurp(gh_log), "pr merge 5 --auto\n");
  // What the model was told of each call: the admin override refused.
  std::vector<std::pair<std::string, bool>> results;
  std::istringstream in(read_file(scratch_ / "requests.jsonl"));
  for (std::string line; std::getline(in, line);) {
    json request = json::parse(line, nullptr, false);
    if (!request.is_object() || !request["body"].contains("messages")) continue;
    const json& last = request["body"]["messages"].back();
    if (!last["content"].is_array()) continue;
    for (const auto& block : last["content"]) {
      if (block.value("type", "") == "tool_result")
        results.emplace_back(block.value("content", ""), block.value("is_error", false));
    }
  }
  EXPECT_EQ(results, (std::vector<std::pair<std::string, bool>>{
                         {"(Bash completed with no output)", false},
                         {"Permission to use Bash with command gh pr merge 5 --auto --admin has "
                          "been denied.",
                          true},
                         {"The user denied permission to use Bash.", true}}));
}

}  // namespace
}  // namespace nolm::testing
