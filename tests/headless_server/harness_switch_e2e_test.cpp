// A session moved between the real agent programs under the real
// nolm-serve, against the scripted model API on loopback, driven over the
// WebSocket link as the interface's agent picker does: for each ordered
// pair a turn on the first agent, a switch while idle, two turns on the
// second, a switch back and two turns on the first. The second agent's
// first request carries the hand-over note; back on the first agent, one
// that keeps its conversation (Claude Code, pi) gets that conversation and
// the note of what happened away, one that begins anew (Codex, OpenCode)
// the note of the whole task; the request after holds the note only once.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <sstream>

#include "real_agents.h"
#include "support/fake_model_api.h"
#include "support/git_repo.h"
#include "support/server_process.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace nolm::server {
namespace {

using nolm::testing::agents_environment;
using nolm::testing::kAgentBin;

namespace fs = std::filesystem;
using Json = nlohmann::json;
using nolm::testing::environment_with;
using nolm::testing::Program;
using nolm::testing::run_text;
using nolm::testing::slurp;
using nolm::testing::TempDir;
using namespace std::chrono_literals;

// Claude Code takes UUIDs only.
constexpr const char* kSession = "0195f2a0-1b2c-7d3e-8f40-5a6b7c8d9e11";

struct Agent {
  const char* harness;
  const char* model;
  const char* program;
};

// Claude Code, pi and Grok pick their own conversation up again when moved
// back; Codex, fx and OpenCode begin a new one.
bool resumes_when_moved_back(const Agent& agent) {
  const std::string_view h = agent.harness;
  return h == "claude_code" || h == "pi" || h == "grok";
}
const Agent kAgents[] = {
    {"claude_code", "sonnet", "claude"},
    {"codex", "gpt-6.2-sol", "codex"},
    {"opencode", "fake/fake-model", "opencode"},
    {"pi", "fake/fake-model", "pi"},
};

// The text of the first request of an agent's turn that holds `marker`
// (OpenCode's title requests left out).
std::string first_request_with(const fs::path& log, const std::string& marker) {
  std::istringstream in(slurp(log));
  for (std::string line; std::getline(in, line);) {
    auto request = Json::parse(line, nullptr, false);
    if (request.is_discarded()) continue;
    std::string body = request["body"].dump();
    if (body.find("You are a title generator") != std::string::npos) continue;
    if (body.find(marker) != std::string::npos) return body;
  }
  return {};
}

using Pair = std::pair<Agent, Agent>;

// Drives one session of the started `server` through the switches between
// `first` and `second`: every turn completes, the first move opens a new
// conversation and the move back resumes the first agent's own where that
// agent keeps it.
void drive_switch(Program& server, const fs::path& scratch, const fs::path& repo,
                  const Agent& first, const Agent& second, Json& out) {
  ASSERT_TRUE(server.wait_for_output("listening on")) << server.stderr_text();
  auto port = nolm::testing::announced_port(server.stderr_text());
  ASSERT_TRUE(port);
  std::string token = slurp(scratch / "data" / "serve-token");
  std::string text =
      run_text("/usr/bin/python3 " + std::string(NOLM_SOURCE_DIR) +
               "/tests/headless_server/tools/switch_drive.py " + std::to_string(*port) + " " +
               token + " " + fs::canonical(repo).string() + " " + kSession + " " + first.harness +
               " " + first.model + " " + second.harness + " " + second.model);
  out = Json::parse(text, nullptr, false);
  ASSERT_TRUE(out.is_object()) << text << "\n" << server.stderr_text();
  ASSERT_FALSE(out.contains("error")) << out.dump(1) << "\n" << server.stderr_text();
  for (const char* step : {"first", "second", "third", "back", "after"}) {
    EXPECT_EQ(out[step]["status"], "success") << step << ": " << out[step].dump();
  }
  EXPECT_EQ(out["switch_event"]["resumed"], false);
  EXPECT_EQ(out["switch_back_event"]["resumed"], resumes_when_moved_back(first));
}

class HarnessSwitch : public ::testing::TestWithParam<Pair> {};

TEST_P(HarnessSwitch, TheSessionWorksOnBothAgentsAndMovedBackEachResumesOrBeginsAnew) {
  const auto& [first, second] = GetParam();
  for (const Agent& agent : {first, second}) {
    if (!fs::exists(kAgentBin / agent.program))
      GTEST_SKIP() << agent.program << " is not installed under tests/peers/agents";
  }
  TempDir scratch;
  fs::path repo = scratch / "repo";
  nolm::testing::init_repo(repo);
  nolm::testing::commit_file(repo, "notes.txt", "first line\n");
  auto model = nolm::testing::start_fake_model_api(scratch.path(), "[]");
  ASSERT_FALSE(model.port.empty()) << model.program.stderr_text();
  const std::string& model_port = model.port;

  Program server = nolm::testing::start_program(
      "nolm-serve", {}, agents_environment(scratch.path(), model_port), scratch / "server.err");
  Json out;
  ASSERT_NO_FATAL_FAILURE(drive_switch(server, scratch.path(), repo, first, second, out));
  EXPECT_EQ(out["switch"]["ok"], nullptr) << out["switch"].dump();

  // The second agent hears what happened before it came.
  const fs::path log = scratch / "requests.jsonl";
  std::string arrived = first_request_with(log, "first on the second agent");
  EXPECT_NE(arrived.find("the user just moved this task to you"), std::string::npos) << arrived;
  EXPECT_NE(arrived.find("User: first on the first agent"), std::string::npos) << arrived;
  std::string back = first_request_with(log, "back on the first agent");
  EXPECT_NE(back.find("User: again on the second agent"), std::string::npos) << back;
  const std::string header = resumes_when_moved_back(first)
                                 ? "has now moved it back to you"
                                 : "the user just moved this task to you";
  const size_t note = back.find(header);
  EXPECT_NE(note, std::string::npos) << back;
  const size_t own = back.find("first on the first agent");
  if (resumes_when_moved_back(first)) {
    // Back on its own conversation, the first agent hears the rest.
    EXPECT_TRUE(own != std::string::npos && own < note)
        << "the first agent resumed its own conversation: " << back;
  } else {
    // Begun anew, it hears the whole task in the note.
    EXPECT_NE(back.find("User: first on the first agent", note), std::string::npos) << back;
  }
  // The next message goes without the note: the request holds it once, in
  // the conversation so far.
  std::string after = first_request_with(log, "once more on the first agent");
  size_t notes = 0;
  for (size_t at = after.find(header); at != std::string::npos; at = after.find(header, at + 1)) {
    ++notes;
  }
  EXPECT_EQ(notes, 1u) << after;
}

// The fake Grok and fx, which hold their own conversations and refuse to
// resume one they never had, through the same switches: a first move to an
// agent opens a new conversation of its own; a move back resumes Grok's and
// opens a new one for fx.
class FakeHarnessSwitch : public ::testing::TestWithParam<Pair> {};

TEST_P(FakeHarnessSwitch, EachFakeOpensItsOwnConversationAndOnlyGrokResumesItOnTheWayBack) {
  const auto& [first, second] = GetParam();
  TempDir scratch;
  fs::path repo = scratch / "repo";
  nolm::testing::init_repo(repo);
  nolm::testing::commit_file(repo, "notes.txt", "first line\n");
  for (const char* dir : {"data", "home", "fx", "grok-home", "tmp"})
    fs::create_directories(scratch / dir);
  const fs::path fakes = fs::path(NOLM_SOURCE_DIR) / "tests/peers/fake-agents";
  nolm::testing::write_file(scratch / "fx" / "models.json", R"({"ids":["grok-4.7"]})");
  Program server = nolm::testing::start_program(
      "nolm-serve", {},
      environment_with({{"NOLM_HOME", (scratch / "data").string()},
                        {"HOME", (scratch / "home").string()},
                        {"TMPDIR", (scratch / "tmp").string()},
                        {"PATH", fakes.string() + ":" + std::getenv("PATH")},
                        {"FAKE_FX_DIR", (scratch / "fx").string()},
                        {"GROK_HOME", (scratch / "grok-home").string()},
                        {"FAKE_GROK_LOG", (scratch / "grok.log").string()}}),
      scratch / "server.err");
  Json out;
  ASSERT_NO_FATAL_FAILURE(drive_switch(server, scratch.path(), repo, first, second, out));

  // What each fake was sent: its prompts, and how it opened each conversation.
  auto sent_to = [&](std::string_view harness) {
    std::vector<Json> lines;
    std::istringstream in(
        slurp(harness == "fx" ? scratch / "fx" / "acp.log" : scratch / "grok.log"));
    for (std::string line; std::getline(in, line);) {
      Json value = Json::parse(line, nullptr, false);
      if (value.is_object() && value.contains("method")) lines.push_back(value);
    }
    return lines;
  };
  auto prompts_of = [&](std::string_view harness) {
    std::vector<std::string> prompts;
    for (const Json& m : sent_to(harness))
      if (m["method"] == "session/prompt") prompts.push_back(m["params"]["prompt"].dump());
    return prompts;
  };
  auto opened_by = [&](std::string_view harness) {
    std::vector<std::string> methods;
    for (const Json& m : sent_to(harness))
      if (m["method"] == "session/new" || m["method"] == "session/resume")
        methods.push_back(m["method"]);
    return methods;
  };
  auto second_prompts = prompts_of(second.harness);
  ASSERT_FALSE(second_prompts.empty());
  EXPECT_NE(second_prompts[0].find("the user just moved this task to you"), std::string::npos)
      << second_prompts[0];
  auto first_opened = opened_by(first.harness);
  ASSERT_FALSE(first_opened.empty());
  EXPECT_EQ(first_opened.front(), "session/new");
  if (resumes_when_moved_back(first)) {
    EXPECT_EQ(first_opened.back(), "session/resume") << "back on its own conversation";
  } else {
    EXPECT_EQ(first_opened, (std::vector<std::string>{"session/new", "session/new"}))
        << "begun anew when moved back";
  }
  EXPECT_EQ(opened_by(second.harness).front(), "session/new") << "a first move starts fresh";
}

INSTANTIATE_TEST_SUITE_P(
    Fakes, FakeHarnessSwitch,
    ::testing::Values(Pair{{"grok", "grok-fake", "grok"}, {"fx", "grok-4.7", "fx"}},
                      Pair{{"fx", "grok-4.7", "fx"}, {"grok", "grok-fake", "grok"}}),
    [](const ::testing::TestParamInfo<Pair>& info) {
      return std::string(info.param.first.harness) + "_to_" + info.param.second.harness;
    });

// A server stopped while an agent's turn waits on the model: every agent's
// log ends that turn (failed), so no session is left in a turn that never ends.
class StopMidTurn : public ::testing::TestWithParam<Agent> {};

TEST_P(StopMidTurn, TheLogEndsTheTurnTheStopCut) {
  const Agent& agent = GetParam();
  if (!fs::exists(kAgentBin / agent.program))
    GTEST_SKIP() << agent.program << " is not installed under tests/peers/agents";
  TempDir scratch;
  fs::path repo = scratch / "repo";
  nolm::testing::init_repo(repo);
  nolm::testing::commit_file(repo, "notes.txt", "first line\n");
  // The model holds its answer far beyond the test: the turn runs at the stop.
  auto model = nolm::testing::start_fake_model_api(
      scratch.path(), R"([{"text": "never seen", "chunks": ["never"], "delay_ms": 600000}])");
  ASSERT_FALSE(model.port.empty()) << model.program.stderr_text();
  const std::string& model_port = model.port;

  Program server = nolm::testing::start_program(
      "nolm-serve", {}, agents_environment(scratch.path(), model_port), scratch / "server.err");
  ASSERT_TRUE(server.wait_for_output("listening on")) << server.stderr_text();
  auto port = nolm::testing::announced_port(server.stderr_text());
  ASSERT_TRUE(port);
  std::string token = slurp(scratch / "data" / "serve-token");

  const std::string prompt = "a turn the stop cuts";
  std::string text =
      run_text("/usr/bin/python3 " + std::string(NOLM_SOURCE_DIR) +
               "/tests/headless_server/tools/stop_drive.py " + std::to_string(*port) + " " + token +
               " " + fs::canonical(repo).string() + " " + kSession + " " + agent.harness + " " +
               agent.model + " '" + prompt + "'");
  Json out = Json::parse(text, nullptr, false);
  ASSERT_TRUE(out.is_object() && !out.contains("error")) << text << "\n" << server.stderr_text();
  // The agent's request is with the model, which answers nothing.
  ASSERT_TRUE(Program::wait_for_file_text(scratch / "requests.jsonl", prompt, 60s))
      << server.stderr_text();

  server.stop(15s);
  ASSERT_EQ(server.wait(0ms), 0) << server.stderr_text();

  std::vector<std::string> types;
  std::string ended_with;
  std::istringstream log(slurp(scratch / "data" / "sessions" / (std::string(kSession) + ".jsonl")));
  for (std::string line; std::getline(log, line);) {
    Json event = Json::parse(line, nullptr, false);
    if (!event.is_object()) continue;
    std::string type = event["payload"].value("type", "");
    if (type == "turn_started" || type == "turn_completed") types.push_back(type);
    if (type == "turn_completed") ended_with = event["payload"].dump();
  }
  // OpenCode's turn start is shown, not logged: its end is there all the same.
  using Types = std::vector<std::string>;
  ASSERT_TRUE(types == (Types{"turn_started", "turn_completed"}) ||
              types == Types{"turn_completed"})
      << slurp(scratch / "data" / "sessions" / (std::string(kSession) + ".jsonl"));
  EXPECT_EQ(Json::parse(ended_with).value("status", ""), "error") << ended_with;
}

INSTANTIATE_TEST_SUITE_P(RealAgents, StopMidTurn, ::testing::ValuesIn(kAgents),
                         [](const ::testing::TestParamInfo<Agent>& info) {
                           return std::string(info.param.harness);
                         });

std::vector<Pair> ordered_pairs() {
  std::vector<Pair> pairs;
  for (const Agent& a : kAgents)
    for (const Agent& b : kAgents)
      if (std::string_view(a.harness) != b.harness) pairs.emplace_back(a, b);
  return pairs;
}

INSTANTIATE_TEST_SUITE_P(RealAgents, HarnessSwitch, ::testing::ValuesIn(ordered_pairs()),
                         [](const ::testing::TestParamInfo<Pair>& info) {
                           return std::string(info.param.first.harness) + "_to_" +
                                  info.param.second.harness;
                         });

}  // namespace
}  // namespace nolm::server
