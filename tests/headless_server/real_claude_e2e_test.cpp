// The real Claude Code under the real nolm-serve, driven by an independent
// Python client over the WebSocket link against the scripted model API on
// loopback: a new session whose agent asks to edit a file of a real
// repository, the edit allowed with respond_permission and then seen by
// changes_since and file_change, a question card answered with
// answer_questions, the session's three read forms, a cancelled page, and
// marking read and deleting with the live state following.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>

#include "support/fake_model_api.h"
#include "support/git_repo.h"
#include "support/server_process.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace nolm::server {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using nolm::testing::environment_with;
using nolm::testing::Program;
using nolm::testing::run_text;
using nolm::testing::slurp;
using nolm::testing::TempDir;

// Claude Code takes UUIDs only.
constexpr const char* kSession = "0195f2a0-1b2c-7d3e-8f40-5a6b7c8d9e0f";

// The Python client plays its whole conversation in one run and prints a single JSON object keyed
// by step name. The checks after it read that record, so they see what each call returned at its
// time, while checks on the disk see the state after the last step, the delete included.
TEST(RealClaudeSession, AnInterfaceClientEditsAndAnswersThroughTheServer) {
  const fs::path claude = fs::path(NOLM_SOURCE_DIR) / "tests/peers/agents/node_modules/.bin/claude";
  if (!fs::exists(claude)) GTEST_SKIP() << "Claude Code is not installed under tests/peers/agents";
  // Declared ahead of the model and the server, so it is destroyed after both, and their files
  // keep their directory while they run.
  TempDir scratch;
  fs::path repo = scratch / "repo";
  nolm::testing::init_repo(repo);
  // This committed text is the old side that file_change must give back later.
  nolm::testing::commit_file(repo, "notes.txt", "first line\n");
  for (const char* dir : {"home", "tmp", "data"}) fs::create_directories(scratch / dir);

  // One array with one question and two options. It becomes the input of the scripted
  // AskUserQuestion call, and its question text must come back unchanged on the card.
  Json questions = Json::array({{{"question", "Which colour?"},
                                 {"header", "Colour"},
                                 {"multiSelect", false},
                                 {"options",
                                  {{{"label", "Red"}, {"description", "warm"}},
                                   {{"label", "Blue"}, {"description", "cool"}}}}}});
  // The entries form two pairs, a tool call and then the text that closes the turn once the tool's
  // result comes back. Both closing entries have the same match, so only their place in the list
  // tells them apart.
  Json script = Json::array(
      {{{"match", "WRITE"},
        {"tool_use",
         {{"name", "Write"},
          {"input",
           {{"file_path", (fs::canonical(repo) / "notes.txt").string()},
            {"content", "edited by the agent\n"}}}}}},
       {{"match", "[tool_result]"}, {"text", "Wrote it."}},
       {{"match", "ASK"},
        {"tool_use", {{"name", "AskUserQuestion"}, {"input", {{"questions", questions}}}}}},
       {{"match", "[tool_result]"}, {"text", "Blue it is."}}});
  auto model = nolm::testing::start_fake_model_api(scratch.path(), script.dump());
  ASSERT_FALSE(model.port.empty()) << model.program.stderr_text();
  const std::string& model_port = model.port;

  // The directory of the test's own install goes first, so a lookup of claude finds it ahead of
  // another copy on the machine.
  std::string path = claude.parent_path().string() + ":" + std::getenv("PATH");
  // Home, temp and data directories all lie in the scratch directory, which keeps the run off the
  // developer's own settings. Model calls go to the loopback port, so the key needs no real value.
  // CLAUDE_CONFIG_DIR gets no value, because an inherited one would take precedence over the
  // scratch home.
  Program server = nolm::testing::start_program(
      "nolm-serve", {},
      environment_with({{"NOLM_HOME", (scratch / "data").string()},
                        {"HOME", (scratch / "home").string()},
                        {"TMPDIR", (scratch / "tmp").string()},
                        {"PATH", path},
                        {"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + model_port},
                        {"ANTHROPIC_API_KEY", "sk-fake"},
                        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                        {"DISABLE_TELEMETRY", "1"},
                        {"CLAUDE_CODE_MAX_RETRIES", "0"},
                        {"CLAUDE_CONFIG_DIR", std::nullopt}}),
      scratch / "server.err");
  // The port is parsed from this same output, so reading it before the line appears could find
  // none.
  ASSERT_TRUE(server.wait_for_output("listening on")) << server.stderr_text();
  auto port = nolm::testing::announced_port(server.stderr_text());
  ASSERT_TRUE(port);
  // The data directory started out empty, so this file is the server's own work and can be read
  // only once the server is up.
  std::string token = slurp(scratch / "data" / "serve-token");

  std::string text =
      run_text("/usr/bin/python3 " + std::string(NOLM_SOURCE_DIR) +
               "/tests/headless_server/tools/session_drive.py " + std::to_string(*port) + " " +
               token + " " + fs::canonical(repo).string() + " " + kSession);
  // With exceptions off, unparsable output gives a discarded value, which is no object, so the
  // next check prints the raw text and the server's errors.
  Json out = Json::parse(text, nullptr, false);
  ASSERT_TRUE(out.is_object()) << text << "\n" << server.stderr_text();
  ASSERT_FALSE(out.contains("error")) << out.dump(1) << "\n" << server.stderr_text();

  // The new session, and the card its agent raised before touching the file.
  EXPECT_EQ(out["send_new"]["ok"]["snapshot"]["sessionId"], kSession);
  EXPECT_EQ(out["send_new"]["ok"]["queued"], nullptr);
  EXPECT_EQ(out["permission_card"]["toolName"], "Write");
  EXPECT_NE(out["live_asking"]["ok"]["asks"].dump().find(kSession), std::string::npos)
      << out["live_asking"].dump();
  // The reply's own id is copied into the expected value, since it isn't known beforehand.
  // Comparing whole objects means an additional member fails the check.
  EXPECT_EQ(out["respond_permission"],
            (Json{{"id", out["respond_permission"]["id"]}, {"ok", nullptr}}));
  EXPECT_EQ(out["first_turn"]["status"], "success");
  EXPECT_EQ(nolm::testing::read_file(repo / "notes.txt"), "edited by the agent\n");
  ASSERT_TRUE(out["changes_since"].contains("ok")) << out["changes_since"].dump();
  // The agent wrote to an absolute path, but the change is listed relative to the repository.
  EXPECT_EQ(out["changes_since"]["ok"]["files"][0]["path"], "notes.txt");
  EXPECT_EQ(out["file_change"]["ok"], (Json{{"oldText", "first line\n"},
                                            {"newText", "edited by the agent\n"},
                                            {"unreadable", nullptr}}));

  // The question, answered; the model got the answer.
  EXPECT_EQ(out["questions_card"]["questions"][0]["question"], "Which colour?");
  EXPECT_EQ(out["answer_questions"]["ok"], nullptr) << out["answer_questions"].dump();
  EXPECT_EQ(out["second_turn"]["status"], "success");
  EXPECT_NE(slurp(scratch / "requests.jsonl").find("Blue"), std::string::npos);

  // The same checks hold for each form, and the trace names the one that failed. For olderBefore
  // only the key must be there, whatever its value.
  for (const char* form : {"full", "lite", "bot"}) {
    SCOPED_TRACE(form);
    const Json& view = out[form]["ok"];
    EXPECT_EQ(view["sessionId"], kSession);
    EXPECT_FALSE(view["events"].empty());
    EXPECT_TRUE(view.contains("olderBefore"));
    EXPECT_TRUE(view["lite"].is_boolean());
  }
  // A cancelled page either never answered or had answered already.
  EXPECT_TRUE(out["after_cancel"].contains("ok"));
  // The cancel races the reply, so both outcomes pass; a reply that did arrive must be a result.
  if (!out["page"].is_null()) {
    EXPECT_TRUE(out["page"].contains("ok"));
  }

  EXPECT_EQ(out["rename"]["ok"], nullptr) << out["rename"].dump();
  EXPECT_EQ(out["mark_read"]["ok"], "idle") << out["mark_read"].dump();
  // The list that named this session while its card was open is empty again, both cards having
  // been answered.
  EXPECT_EQ(out["live_idle"]["ok"]["asks"], Json::array());
  EXPECT_EQ(out["delete"]["ok"], true);
  // The whole list is compared, so a second notice for the same delete would fail.
  EXPECT_EQ(out["deleted_payloads"], Json::array({{{"sessionId", kSession}}}));
  EXPECT_EQ(out["gone"]["ok"], nullptr);
}

}  // namespace
}  // namespace nolm::server
