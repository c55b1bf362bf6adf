// The real nolm-serve, its agents the fake Claude Code, ended mid-turn: by
// SIGKILL (no shutdown runs, so the agents must notice by themselves and the
// next start must end what they left) and by the termination that "Quit
// completely" sends. Either way the next start shows each cut turn ended and
// the session goes on.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "runtime/support.h"
#include "support/git_repo.h"
#include "support/server_process.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"
#include "support/ws_plan.h"

namespace nolm::server {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using nolm::runtime::testing::eventually;
using nolm::runtime::testing::process_ended;
using nolm::testing::environment_with;
using nolm::testing::Program;
using nolm::testing::slurp;
using nolm::testing::start_program;
using nolm::testing::TempDir;

constexpr auto kLong = std::chrono::seconds(60);

class KilledServer : public ::testing::Test {
 protected:
  void SetUp() override {
    nolm::testing::init_repo(repo_);
    nolm::testing::commit_file(repo_, "notes.txt", "first line\n");
    repo_text_ = fs::canonical(repo_).string();
  }

  void start() {
    server_.reset();
    fs::remove(scratch_ / "server.err");
    std::string path =
        std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_claude:" + std::getenv("PATH");
    server_.emplace(start_program("nolm-serve", {},
                                  environment_with({{"NOLM_HOME", home_.string()},
                                                    {"PATH", path},
                                                    {"HOME", scratch_.path().string()},
                                                    {"FAKE_CLAUDE_PIDS", pids_.string()}}),
                                  scratch_ / "server.err"));
    ASSERT_TRUE(server_->wait_for_output("listening on", kLong)) << server_->stderr_text();
    port_ = *nolm::testing::announced_port(server_->stderr_text());
    token_ = slurp(home_ / "serve-token");
  }

  // One call over a link of its own; its answer frame.
  Json call(const std::string& name, const Json& args) {
    Json plan =
        Json::array({Json::array({"send", Json({{"v", 1}, {"token", token_}}).dump()}),
                     Json::array({"recv", 2}),
                     Json::array({"send", Json({{"id", 1}, {"cmd", name}, {"args", args}}).dump()}),
                     Json::array({"recv_answers", 1, 120})});
    Json answer;
    for (const Json& frame : nolm::testing::text_frames(
             nolm::testing::run_ws_plan(port_, plan, scratch_ / "plan.json"))) {
      if (frame.contains("id")) answer = frame;
    }
    return answer;
  }

  Json send(const std::string& id, const std::string& prompt, bool fresh) {
    return call("send_msg", {{"sessionId", id},
                             {"prompt", prompt},
                             {"attachmentPaths", Json::array()},
                             {"harness", "claude_code"},
                             {"model", "sonnet"},
                             {"permissionMode", "manual"},
                             {"cwd", repo_text_},
                             {"useWorktree", false},
                             {"isNewSession", fresh},
                             {"fast", false}});
  }

  Json session(const std::string& id) {
    return call("get_session_by_id", {{"sessionId", id}})["ok"];
  }

  // The session's turn ends: the last event is its turn_completed.
  std::optional<Json> last_turn_end(const std::string& id) {
    Json read = session(id);
    if (!read.is_object() || read["events"].empty()) return std::nullopt;
    const Json& last = read["events"].back();
    if (last["payload"]["type"] != "turn_completed") return std::nullopt;
    return last["payload"];
  }

  // The agent's process id, once it has started.
  std::optional<pid_t> agent_pid(const std::string& id) {
    std::istringstream lines(slurp(pids_));
    std::string session;
    pid_t pid = 0;
    std::optional<pid_t> found;
    while (lines >> session >> pid)
      if (session == id) found = pid;
    return found;
  }

  // Whether a reply of the session says `text` in full.
  bool replied(const std::string& id, const std::string& text) {
    Json read = session(id);
    if (!read.is_object()) return false;
    for (const Json& event : read["events"])
      if (event["payload"]["type"] == "assistant_text" && event["payload"]["text"] == text)
        return true;
    return false;
  }

  TempDir scratch_;
  fs::path home_ = scratch_ / "home";
  fs::path repo_ = scratch_ / "repo";
  fs::path pids_ = scratch_ / "claude-pids";
  std::string repo_text_;
  std::optional<Program> server_;
  std::uint16_t port_ = 0;
  std::string token_;
};

TEST_F(KilledServer, AServerKilledMidTurnLeavesNoAgentAndItsNextStartEndsTheCutTurns) {
  start();
  // One session's agent leaves a child of its own running, as a shell tool
  // that backgrounds a program does; the parent-death signal ends the agent
  // alone, so the next start must end the child.
  ASSERT_TRUE(send("k1", "hello", true).contains("ok")) << server_->stderr_text();
  ASSERT_TRUE(eventually([&] { return last_turn_end("k1").has_value(); }, kLong));
  ASSERT_TRUE(send("k1", "run sleep 600 >/dev/null 2>&1 & echo $!", false).contains("ok"));
  std::string child_text;
  ASSERT_TRUE(eventually(
      [&] {
        Json read = session("k1");
        if (!read.is_object()) return false;
        for (const Json& event : read["events"]) {
          std::string text = event["payload"].value("text", "");
          if (auto at = text.find("ran: "); at != std::string::npos)
            child_text = text.substr(at + 5);
        }
        return !child_text.empty() && last_turn_end("k1").has_value();
      },
      kLong))
      << session("k1").dump() << server_->stderr_text();
  const pid_t left_child = std::stoi(child_text);
  ASSERT_FALSE(process_ended(left_child));

  const std::vector<std::string> ids{"k1", "k2", "k3"};
  for (const auto& id : ids) {
    Json sent = send(id, "hang", id != "k1");  // k1 started above
    ASSERT_TRUE(sent.contains("ok")) << sent.dump() << server_->stderr_text();
  }
  std::map<std::string, pid_t> agents;
  for (const auto& id : ids) {
    ASSERT_TRUE(eventually([&] { return agent_pid(id).has_value(); }, kLong)) << id;
    agents[id] = *agent_pid(id);
    ASSERT_TRUE(eventually([&] { return session(id)["status"] == "in_progress"; }, kLong))
        << session(id).dump();
  }

  ::kill(server_->pid(), SIGKILL);
  ASSERT_EQ(server_->wait(kLong), 128 + SIGKILL);
  for (const auto& [id, pid] : agents)
    EXPECT_TRUE(eventually([pid] { return process_ended(pid); }, kLong))
        << "the agent of " << id << " outlived its server";

  start();
  EXPECT_TRUE(eventually([&] { return process_ended(left_child); }, kLong))
      << "what an agent left ran on after the next start\n"
      << server_->stderr_text();
  for (const auto& id : ids) {
    auto ended = last_turn_end(id);
    ASSERT_TRUE(ended) << id << ": " << session(id).dump();
    EXPECT_EQ((*ended)["stopReason"], "interrupted") << ended->dump();
    EXPECT_EQ((*ended)["finalText"], "the server stopped before this turn finished");
    EXPECT_NE(session(id)["status"], "in_progress");
  }
  // Each session goes on with a new agent.
  for (const auto& id : ids) {
    Json sent = send(id, "say on again " + id, false);
    ASSERT_TRUE(sent.contains("ok")) << sent.dump() << server_->stderr_text();
  }
  for (const auto& id : ids)
    EXPECT_TRUE(eventually([&] { return replied(id, "on again " + id); }, kLong))
        << session(id).dump();
}

// "Quit completely" ends the server by a termination: the turn it cuts was
// stopped by the user, so it reads as stopped, not as an error.
TEST_F(KilledServer, ATurnCutByTheQuitShowsAsStoppedAtTheNextStart) {
  start();
  ASSERT_TRUE(send("q1", "hang", true).contains("ok")) << server_->stderr_text();
  ASSERT_TRUE(eventually([&] { return session("q1")["status"] == "in_progress"; }, kLong));
  const pid_t agent = *agent_pid("q1");
  server_->stop(kLong);
  EXPECT_TRUE(process_ended(agent));

  start();
  auto ended = last_turn_end("q1");
  ASSERT_TRUE(ended) << session("q1").dump();
  EXPECT_TRUE((*ended)["stopReason"].get<std::string>().starts_with("aborted")) << ended->dump();
  EXPECT_EQ(session("q1")["status"], "idle") << session("q1").dump();
}

}  // namespace
}  // namespace nolm::server
