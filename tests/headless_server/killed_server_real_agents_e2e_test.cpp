// The real agent programs under the real nolm-serve, inside a network of
// loopback only with the scripted model API, the server killed with SIGKILL
// in the middle of their tool calls (ten Claude Code sessions at once, one
// OpenCode session) and while an agent starts: the agents' shells run on in
// sessions of their own once their agent and server are gone, and within
// 15 seconds of the next start nothing the sessions started runs; each cut
// turn reads as interrupted and says its leftovers were ended.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "real_agents.h"
#include "runtime/support.h"
#include "shared/process_table.h"
#include "support/fake_model_api.h"
#include "support/git_repo.h"
#include "support/left_processes.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/ws_plan.h"

namespace nolm::server {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using nolm::runtime::testing::eventually;
using nolm::runtime::testing::process_ended;
using nolm::testing::Program;
using nolm::testing::slurp;
using nolm::testing::TempDir;
using namespace std::chrono_literals;

constexpr auto kLong = std::chrono::seconds(120);
constexpr auto kSweepLimit = std::chrono::seconds(15);
constexpr const char* kCutTurn = "the server stopped before this turn finished";
// The tool call each session's model asks for: it runs until it is ended
// (Claude Code refuses a long plain sleep), and how it shows in /proc.
constexpr const char* kToolCommand = "python3 -c 'import time; time.sleep(600)'";
constexpr const char* kToolProcess = "python3 -c import time; time.sleep(600)";

struct Agent {
  const char* harness;
  const char* model;
  const char* program;
  const char* shell_tool;  // the name of its shell tool in the model's tools
  int sessions;            // started at once
  const char* agent_arg;   // what only a session's agent has on its command line
};

// The server's agents running now.
std::vector<pid_t> agents_of(pid_t server, const Agent& agent) {
  std::vector<pid_t> out;
  for (const auto& process : shared::process_snapshot())
    if (process.parent_pid == static_cast<std::uint32_t>(server) && !process.zombie &&
        process.command.find(agent.program) != std::string::npos &&
        process.command.find(agent.agent_arg) != std::string::npos)
      out.push_back(static_cast<pid_t>(process.pid));
  return out;
}

// The agent programs themselves in the server's tree, below the keepers the
// server starts them through.
std::vector<pid_t> agent_programs(pid_t server, const Agent& agent) {
  const auto entries = shared::process_snapshot();
  const auto tree = shared::descendants(shared::link_processes(entries), server);
  std::vector<pid_t> out;
  for (const auto& process : entries)
    if (tree.contains(process.pid) && !process.zombie && process.exe_name != "nolm-helper" &&
        process.command.find(agent.program) != std::string::npos &&
        process.command.find(agent.agent_arg) != std::string::npos)
      out.push_back(static_cast<pid_t>(process.pid));
  return out;
}

// Stops `pid` (SIGSTOP) and waits until every thread of it has stopped; true
// once it has, or when it ended.
bool frozen(pid_t pid) {
  ::kill(pid, SIGSTOP);
  return eventually(
      [pid] {
        const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
        std::error_code ec;
        for (const auto& task : fs::directory_iterator(tasks, ec)) {
          const std::string stat = slurp(task.path() / "stat");
          const auto close = stat.rfind(')');
          if (close == std::string::npos || close + 2 >= stat.size()) continue;
          const char state = stat[close + 2];
          if (state != 'T' && state != 't' && state != 'Z' && state != 'X') return false;
        }
        return true;
      },
      kLong);
}

// Claude Code takes UUIDs only.
std::string session_id(int n) {
  char id[] = "0195f2a0-1b2c-7d3e-8f40-5a6b7c8d9e00";
  std::snprintf(id + sizeof id - 3, 3, "%02x", n);
  return id;
}

class KilledServerRealAgents : public ::testing::TestWithParam<Agent> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net_.error.empty()) << net_.error;
    if (!fs::exists(nolm::testing::kAgentBin / GetParam().program))
      GTEST_SKIP() << GetParam().program << " is not installed under tests/peers/agents";
    nolm::testing::init_repo(repo_);
    nolm::testing::commit_file(repo_, "notes.txt", "first line\n");
    folder_ = fs::canonical(repo_).string();
    Json script = Json::array();
    for (int n = 0; n < 40; ++n) {
      script.push_back({{"match", "LEAVE " + session_id(n)},
                        {"tool_use",
                         {{"name", GetParam().shell_tool},
                          {"input", {{"command", kToolCommand}, {"description", "Wait"}}}}}});
    }
    model_.emplace(nolm::testing::start_fake_model_api(scratch_.path(), script.dump()));
    ASSERT_FALSE(model_->port.empty()) << model_->program.stderr_text();
  }
  void TearDown() override {
    server_.reset();
    nolm::testing::kill_tagged(tag_);
  }

  void start() {
    server_.reset();
    fs::remove(scratch_ / "server.err");
    server_.emplace(nolm::testing::start_program(
        "nolm-serve", {},
        nolm::testing::agents_environment(
            scratch_.path(), model_->port,
            {{"IS_SANDBOX", "1"}, {"NOLM_TEST_SERVER", tag_.substr(tag_.find('=') + 1)}}),
        scratch_ / "server.err"));
    ASSERT_TRUE(server_->wait_for_output("listening on", kLong)) << server_->stderr_text();
    port_ = *nolm::testing::announced_port(server_->stderr_text());
    token_ = slurp(scratch_ / "data" / "serve-token");
  }
  void kill_server() {
    ::kill(server_->pid(), SIGKILL);
    ASSERT_EQ(server_->wait(kLong), 128 + SIGKILL);
  }
  // Starts the server again and waits at most 15 s from then until nothing
  // the sessions of its earlier runs started runs.
  void restart_and_expect_nothing_left(const std::string& what) {
    const auto began = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(start());
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    EXPECT_TRUE(eventually([&] { return left().empty(); },
                           std::max(kSweepLimit - spent, std::chrono::milliseconds(0))))
        << what << ": what the sessions started ran on after the next start:\n"
        << nolm::testing::describe(left()) << server_->stderr_text();
  }

  Json send_args(const std::string& id, const std::string& prompt) {
    return {{"sessionId", id},
            {"prompt", prompt},
            {"attachmentPaths", Json::array()},
            {"harness", GetParam().harness},
            {"model", GetParam().model},
            {"permissionMode", "bypassPermissions"},
            {"cwd", folder_},
            {"useWorktree", false},
            {"isNewSession", true},
            {"fast", false}};
  }
  std::vector<Json> call_together(const std::vector<std::pair<std::string, Json>>& calls,
                                  const std::string& plan) {
    return nolm::testing::call_together(port_, token_, calls, scratch_ / plan);
  }
  Json session(const std::string& id) {
    for (const Json& frame :
         call_together({{"get_session_by_id", {{"sessionId", id}}}}, "read-plan.json"))
      if (frame.value("id", 0) == 1) return frame["ok"];
    return nullptr;
  }

  // What the sessions started that runs outside the server's present tree.
  std::vector<nolm::testing::TaggedProcess> left() {
    return nolm::testing::processes_tagged(
        tag_, server_ ? std::optional<pid_t>(server_->pid()) : std::nullopt);
  }
  // The tool calls running now, in the server's tree or out of it.
  std::size_t tool_calls_running() {
    std::size_t count = 0;
    for (const auto& process : nolm::testing::processes_tagged(tag_))
      if (process.command == kToolProcess) ++count;
    return count;
  }

  nolm::testing::LoopbackOnlyNetwork net_;
  TempDir scratch_;
  fs::path repo_ = scratch_ / "repo";
  std::string folder_;
  std::string tag_ = "NOLM_TEST_SERVER=" + scratch_.path().string();
  std::optional<nolm::testing::FakeModelApi> model_;
  std::optional<Program> server_;
  std::uint16_t port_ = 0;
  std::string token_;
};

TEST_P(KilledServerRealAgents, NothingASessionStartedRunsWithin15SecondsOfTheNextStart) {
  const Agent& agent = GetParam();
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<std::string> ids;
  std::vector<std::pair<std::string, Json>> sends;
  for (int n = 0; n < agent.sessions; ++n) {
    ids.push_back(session_id(n));
    sends.emplace_back("send_msg", send_args(ids.back(), "LEAVE " + ids.back()));
  }
  for (const Json& frame : call_together(sends, "send-plan.json")) {
    if (frame.contains("id")) {
      ASSERT_TRUE(frame.contains("ok")) << frame.dump();
    }
  }
  // Every session in the middle of its tool call.
  ASSERT_TRUE(eventually([&] { return tool_calls_running() >= ids.size(); }, kLong))
      << tool_calls_running() << " of " << ids.size() << " tool calls run\n"
      << server_->stderr_text();
  for (const auto& id : ids) ASSERT_EQ(session(id)["status"], "in_progress") << id;

  const std::vector<pid_t> agents = agents_of(server_->pid(), agent);
  EXPECT_EQ(agents.size(), ids.size());
  // Frozen first, as a crash leaves them: an agent that outlives its server
  // by a moment reads the end of its input and may end its tool calls itself
  // (OpenCode can), which leaves the next start nothing to end.
  const std::vector<pid_t> programs = agent_programs(server_->pid(), agent);
  EXPECT_EQ(programs.size(), ids.size());
  for (pid_t pid : programs) ASSERT_TRUE(frozen(pid)) << "agent " << pid << " did not stop";
  ASSERT_NO_FATAL_FAILURE(kill_server());
  // The agents end with their server; their tool calls do not.
  for (pid_t pid : agents)
    EXPECT_TRUE(eventually([pid] { return process_ended(pid); }, kLong))
        << "agent " << pid << " outlived its server";
  EXPECT_GE(tool_calls_running(), ids.size()) << nolm::testing::describe(left());

  restart_and_expect_nothing_left("killed mid tool call");
  for (const auto& id : ids) {
    Json read = session(id);
    ASSERT_TRUE(read.is_object()) << id;
    EXPECT_NE(read["status"], "in_progress") << id;
    ASSERT_FALSE(read["events"].empty()) << id;
    const Json& last = read["events"].back()["payload"];
    ASSERT_EQ(last["type"], "turn_completed") << id << ": " << last.dump();
    EXPECT_EQ(last["stopReason"], "interrupted") << last.dump();
    const std::string text = last.value("finalText", "");
    EXPECT_TRUE(std::regex_match(
        text, std::regex(std::string(kCutTurn) + "; (1 process the session left running was|"
                                                 "[0-9]+ processes the session left running "
                                                 "were) ended")))
        << id << ": " << text;
  }
}

TEST_P(KilledServerRealAgents, NothingOfAnAgentKilledWhileItStartsRunsAfterTheNextStart) {
  const Agent& agent = GetParam();
  // Killed as the agent's process appears, and once it has run a second.
  for (auto after : {0ms, 1000ms}) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string id = session_id(20 + static_cast<int>(after.count() / 1000));
    std::thread sending([&] {
      call_together({{"send_msg", send_args(id, "hello")}}, "start-plan.json");
    });
    const bool started =
        eventually([&] { return !agents_of(server_->pid(), agent).empty(); }, kLong);
    std::this_thread::sleep_for(after);
    ::kill(server_->pid(), SIGKILL);
    sending.join();
    ASSERT_TRUE(started) << server_->stderr_text();
    ASSERT_EQ(server_->wait(kLong), 128 + SIGKILL);
    restart_and_expect_nothing_left("killed " + std::to_string(after.count()) +
                                    " ms into the agent's start");
    Json read = session(id);
    if (read.is_object()) {
      EXPECT_NE(read["status"], "in_progress") << read.dump();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Agents, KilledServerRealAgents,
    ::testing::Values(Agent{"claude_code", "sonnet", "claude", "Bash", 10, "--input-format"},
                      Agent{"opencode", "fake/fake-model", "opencode", "bash", 1, " acp"}),
    [](const auto& info) { return std::string(info.param.program); });

}  // namespace
}  // namespace nolm::server
