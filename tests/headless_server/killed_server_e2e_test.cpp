// The real nolm-serve, its agents the fake Claude Code, ended mid-turn: by
// SIGKILL (no shutdown runs, so the agents must notice by themselves and the
// next start must end what they left, wherever it moved) and by the
// termination that "Quit completely" sends. Either way the next start shows
// each cut turn ended and the session goes on, and nothing its sessions
// started runs on; another data directory's server keeps what is its own.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "runtime/support.h"
#include "shared/process_table.h"
#include "support/git_repo.h"
#include "support/left_processes.h"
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
// What the next start is given to end every process the sessions left.
constexpr auto kSweepLimit = std::chrono::seconds(15);

// The tool command that outlives its agent: a session of its own, as the
// agents' shells make, so neither the agent's group nor its tree holds it.
constexpr const char* kLeaveChild = "run setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $!";
// The same with an emptied environment, from a subshell that ends at once:
// no mark, and nothing the sweep knows of above it.
constexpr const char* kLeaveBareChild =
    "run (env -i setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $!)";

// One nolm-serve on a data directory of its own, started again as often as
// a test likes; everything it starts carries `tag` in its environment.
class Served {
 public:
  Served(const fs::path& scratch, std::string name, std::map<std::string, std::string> env = {})
      : scratch_(scratch),
        home_(scratch / name),
        pids_(scratch / (name + "-claude-pids")),
        err_(scratch / (name + ".err")),
        tag_("NOLM_TEST_SERVER=" + (scratch / name).string()),
        env_(std::move(env)) {}
  ~Served() {
    server.reset();
    nolm::testing::kill_tagged(tag_);
  }

  void start() {
    server.reset();
    fs::remove(err_);
    std::string path =
        std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_claude:" + std::getenv("PATH");
    std::map<std::string, std::optional<std::string>> env{
        {"NOLM_HOME", home_.string()},
        {"PATH", path},
        {"HOME", scratch_.string()},
        {"FAKE_CLAUDE_PIDS", pids_.string()},
        {"NOLM_TEST_SERVER", tag_.substr(tag_.find('=') + 1)}};
    for (const auto& [name, value] : env_) env[name] = value;
    server.emplace(start_program("nolm-serve", {}, environment_with(env), err_));
    ASSERT_TRUE(server->wait_for_output("listening on", kLong)) << server->stderr_text();
    port_ = *nolm::testing::announced_port(server->stderr_text());
    token_ = slurp(home_ / "serve-token");
  }
  void kill() {
    ::kill(server->pid(), SIGKILL);
    ASSERT_EQ(server->wait(kLong), 128 + SIGKILL);
  }

  // One call over a link of its own; its answer frame.
  Json call(const std::string& name, const Json& args) {
    Json plan =
        Json::array({Json::array({"send", Json({{"v", 1}, {"token", token_}}).dump()}),
                     Json::array({"recv", 2}),
                     Json::array({"send", Json({{"id", 1}, {"cmd", name}, {"args", args}}).dump()}),
                     Json::array({"recv_answers", 1, 120})});
    Json answer;
    for (const Json& frame : nolm::testing::text_frames(nolm::testing::run_ws_plan(
             port_, plan, scratch_ / ("plan-" + std::to_string(::gettid()) + ".json")))) {
      if (frame.contains("id")) answer = frame;
    }
    return answer;
  }

  Json send(const std::string& id, const std::string& prompt, bool fresh,
            const std::string& folder) {
    return call("send_msg", {{"sessionId", id},
                             {"prompt", prompt},
                             {"attachmentPaths", Json::array()},
                             {"harness", "claude_code"},
                             {"model", "sonnet"},
                             {"permissionMode", "manual"},
                             {"cwd", folder},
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

  // The pid a "run …" reply of the session printed, once its turn ended.
  std::optional<pid_t> ran_pid(const std::string& id) {
    Json read = session(id);
    if (!read.is_object()) return std::nullopt;
    std::string printed;
    for (const Json& event : read["events"]) {
      std::string text = event["payload"].value("text", "");
      if (auto at = text.find("ran: "); at != std::string::npos) printed = text.substr(at + 5);
    }
    if (printed.empty() || !last_turn_end(id)) return std::nullopt;
    return std::stoi(printed);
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

  // What the server's sessions started that runs outside its present tree.
  std::vector<nolm::testing::TaggedProcess> left() {
    return nolm::testing::processes_tagged(
        tag_, server ? std::optional<pid_t>(server->pid()) : std::nullopt);
  }

  const fs::path& home() const { return home_; }
  std::string log() const { return server ? server->stderr_text() : slurp(err_); }

  std::optional<Program> server;

 private:
  fs::path scratch_;
  fs::path home_;
  fs::path pids_;
  fs::path err_;
  std::string tag_;
  std::map<std::string, std::string> env_;
  std::uint16_t port_ = 0;
  std::string token_;
};

class KilledServer : public ::testing::Test {
 protected:
  void SetUp() override {
    nolm::testing::init_repo(repo_);
    nolm::testing::commit_file(repo_, "notes.txt", "first line\n");
    repo_text_ = fs::canonical(repo_).string();
  }

  // Starts a turn that leaves `command`'s sleep behind; its pid.
  pid_t leave_child(Served& served, const std::string& id, bool fresh,
                    const char* command = kLeaveChild) {
    Json sent = served.send(id, command, fresh, repo_text_);
    EXPECT_TRUE(sent.contains("ok")) << sent.dump() << served.log();
    std::optional<pid_t> child;
    EXPECT_TRUE(eventually([&] { return (child = served.ran_pid(id)).has_value(); }, kLong))
        << served.session(id).dump() << served.log();
    return child.value_or(-1);
  }

  TempDir scratch_;
  fs::path repo_ = scratch_ / "repo";
  std::string repo_text_;
};

TEST_F(KilledServer, AServerKilledMidTurnLeavesNothingOfItsSessionsRunningAfterItsNextStart) {
  Served served(scratch_.path(), "home");
  // Another data directory's server on the same machine, its session's
  // leftover the same command.
  Served other(scratch_.path(), "other-home");
  served.start();
  other.start();
  ASSERT_TRUE(served.send("k1", "hello", true, repo_text_).contains("ok")) << served.log();
  ASSERT_TRUE(eventually([&] { return served.last_turn_end("k1").has_value(); }, kLong));
  const pid_t left_child = leave_child(served, "k1", false);
  const pid_t other_child = leave_child(other, "o1", true);
  ASSERT_GT(left_child, 0);
  ASSERT_GT(other_child, 0);

  const std::vector<std::string> ids{"k1", "k2", "k3"};
  for (const auto& id : ids) {
    Json sent = served.send(id, "hang", id != "k1", repo_text_);  // k1 started above
    ASSERT_TRUE(sent.contains("ok")) << sent.dump() << served.log();
  }
  ASSERT_TRUE(other.send("o1", "hang", false, repo_text_).contains("ok")) << other.log();
  std::map<std::string, pid_t> agents;
  for (const auto& id : ids) {
    ASSERT_TRUE(eventually([&] { return served.agent_pid(id).has_value(); }, kLong)) << id;
    agents[id] = *served.agent_pid(id);
    ASSERT_TRUE(eventually([&] { return served.session(id)["status"] == "in_progress"; }, kLong))
        << served.session(id).dump();
  }
  ASSERT_TRUE(eventually([&] { return other.session("o1")["status"] == "in_progress"; }, kLong));

  ASSERT_NO_FATAL_FAILURE(served.kill());
  ASSERT_NO_FATAL_FAILURE(other.kill());
  for (const auto& [id, pid] : agents)
    EXPECT_TRUE(eventually([pid] { return process_ended(pid); }, kLong))
        << "the agent of " << id << " outlived its server";
  // Its agent and server gone, the tool's command runs on until a start ends it.
  ASSERT_FALSE(process_ended(left_child));

  // k2's agent is recorded with the pid of a process that has nothing to do
  // with the sessions, as when the agent's id is taken again after it ended.
  const pid_t unrelated =
      std::stoi(nolm::testing::run_text("setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $!"));
  struct EndUnrelated {
    pid_t pid;
    ~EndUnrelated() { ::kill(pid, SIGKILL); }
  } end_unrelated{unrelated};
  const fs::path records = served.home() / "agents-running.json";
  Json recorded = Json::parse(slurp(records));
  for (Json& agent : recorded["agents"])
    if (agent["sessionId"] == "k2") agent["pid"] = unrelated;
  nolm::testing::write_file(records, recorded.dump());

  served.start();
  EXPECT_TRUE(eventually([&] { return served.left().empty(); }, kSweepLimit))
      << "what the sessions started ran on after the next start:\n"
      << nolm::testing::describe(served.left()) << served.log();
  EXPECT_TRUE(process_ended(left_child));
  EXPECT_FALSE(process_ended(unrelated)) << "a process that reused a recorded pid was ended";
  EXPECT_FALSE(process_ended(other_child)) << "another data directory's process was ended";
  const std::map<std::string, std::string> texts{
      {"k1",
       "the server stopped before this turn finished; 1 process the session left running was "
       "ended"},
      {"k2", "the server stopped before this turn finished"},
      {"k3", "the server stopped before this turn finished"}};
  for (const auto& id : ids) {
    auto ended = served.last_turn_end(id);
    ASSERT_TRUE(ended) << id << ": " << served.session(id).dump();
    EXPECT_EQ((*ended)["stopReason"], "interrupted") << ended->dump();
    EXPECT_EQ((*ended)["finalText"], texts.at(id)) << id;
    EXPECT_NE(served.session(id)["status"], "in_progress");
  }
  // Each session goes on with a new agent.
  for (const auto& id : ids) {
    Json sent = served.send(id, "say on again " + id, false, repo_text_);
    ASSERT_TRUE(sent.contains("ok")) << sent.dump() << served.log();
  }
  for (const auto& id : ids)
    EXPECT_TRUE(eventually([&] { return served.replied(id, "on again " + id); }, kLong))
        << served.session(id).dump();

  // The other server's own start ends what its session left.
  other.start();
  EXPECT_TRUE(eventually([&] { return process_ended(other_child); }, kSweepLimit)) << other.log();
  EXPECT_TRUE(other.left().empty()) << nolm::testing::describe(other.left());
  auto other_end = other.last_turn_end("o1");
  ASSERT_TRUE(other_end) << other.session("o1").dump();
  EXPECT_EQ(
      (*other_end)["finalText"],
      "the server stopped before this turn finished; 1 process the session left running was ended");
}

// What a tool's command detached with an emptied environment carries no
// mark: it ends all the same once its server is killed.
TEST_F(KilledServer, WhatAToolDetachedWithAnEmptiedEnvironmentEndsWithTheKilledServer) {
  Served served(scratch_.path(), "home");
  served.start();
  const pid_t detached = leave_child(served, "e1", true, kLeaveBareChild);
  ASSERT_GT(detached, 0);
  // Held by a descriptor: its number may be taken again once it is gone.
  const int held = static_cast<int>(::syscall(SYS_pidfd_open, detached, 0));
  ASSERT_GE(held, 0);
  struct EndDetached {
    int fd;
    ~EndDetached() {
      ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
      ::close(fd);
    }
  } end_detached{held};
  ASSERT_FALSE(process_ended(detached));
  EXPECT_EQ(shared::read_proc_file("/proc/" + std::to_string(detached) + "/environ"), "")
      << "its environment, and the marks in it, are gone";

  ASSERT_NO_FATAL_FAILURE(served.kill());
  served.start();
  EXPECT_TRUE(eventually([&] { return process_ended(detached); }, kSweepLimit))
      << "the detached process ran on after its server was killed and started again\n"
      << served.log();
}

// Killed while an agent starts (before its record is written, or just
// after, when it has started a helper of its own): the next start ends all
// of it.
TEST_F(KilledServer, AServerKilledWhileAnAgentStartsLeavesNothingRunningAfterItsNextStart) {
  const fs::path children = scratch_ / "start-children";
  Served served(scratch_.path(), "home", {{"FAKE_CLAUDE_START_CHILD", children.string()}});
  struct Moment {
    const char* what;
    std::function<bool(Served&, const std::string&)> reached;
  };
  auto agent_runs = [](Served& s, const std::string&) {
    for (const auto& process : shared::process_snapshot())
      if (process.parent_pid == static_cast<std::uint32_t>(s.server->pid()) &&
          process.command.find("--input-format") != std::string::npos)
        return true;
    return false;
  };
  auto helper_started = [&](Served&, const std::string&) { return !slurp(children).empty(); };
  auto turn_began = [](Served& s, const std::string& id) {
    return s.session(id)["status"] == "in_progress";
  };
  const std::vector<Moment> moments{{"as the agent's process appears", agent_runs},
                                    {"once the agent has started its helper", helper_started},
                                    {"once the turn has begun", turn_began}};
  int n = 0;
  for (const Moment& moment : moments) {
    const std::string id = "r" + std::to_string(++n);
    fs::remove(children);
    ASSERT_NO_FATAL_FAILURE(served.start());
    std::thread sending([&] { served.send(id, "hang", true, repo_text_); });
    const bool reached = eventually([&] { return moment.reached(served, id); }, kLong);
    ::kill(served.server->pid(), SIGKILL);
    sending.join();
    ASSERT_TRUE(reached) << moment.what << "\n" << served.log();
    ASSERT_EQ(served.server->wait(kLong), 128 + SIGKILL);
    ASSERT_NO_FATAL_FAILURE(served.start());
    EXPECT_TRUE(eventually([&] { return served.left().empty(); }, kSweepLimit))
        << moment.what << ": what the session started ran on after the next start:\n"
        << nolm::testing::describe(served.left()) << served.log();
    Json read = served.session(id);
    if (read.is_object()) {
      EXPECT_NE(read["status"], "in_progress") << moment.what;
    }
  }
}

// Messages the client was told are queued, when the server is killed before
// the turn ends: the next start says in the session which were not sent,
// with their text, once.
TEST_F(KilledServer, MessagesQueuedWhenTheServerIsKilledAreReadAsNotSentAfterItsNextStart) {
  Served served(scratch_.path(), "home");
  served.start();
  ASSERT_TRUE(served.send("m1", "hang", true, repo_text_).contains("ok")) << served.log();
  ASSERT_TRUE(eventually([&] { return served.session("m1")["status"] == "in_progress"; }, kLong));
  const std::vector<std::string> queued{"the first queued message", "the second queued message"};
  for (const auto& text : queued) {
    Json sent = served.send("m1", text, false, repo_text_);
    ASSERT_TRUE(sent["ok"].is_object() && sent["ok"]["queued"].is_object())
        << sent.dump() << served.log();
  }
  ASSERT_NO_FATAL_FAILURE(served.kill());

  // Each queued text, and the error that follows it.
  auto told = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    const Json events = served.session("m1")["events"];
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
      const Json& user = events[i]["payload"];
      if (user["type"] != "user_message" || !user.value("queued", false)) continue;
      const Json& next = events[i + 1]["payload"];
      out.emplace_back(user["text"], next["type"] == "error" ? next["message"] : Json(""));
    }
    return out;
  };
  const std::string notice =
      "This message could not be sent: the agent exited before this queued message was sent "
      "\u2014 send it again to retry";
  const std::vector<std::pair<std::string, std::string>> expected{{queued[0], notice},
                                                                  {queued[1], notice}};
  served.start();
  EXPECT_EQ(told(), expected) << served.session("m1").dump();
  served.start();
  EXPECT_EQ(told(), expected) << "said again at the next start";
}

// "Quit completely" and `nolm server stop` end the server by a termination:
// nobody stopped the turn it cuts, so it reads as the server's stop, as a
// killed server's does, and the server ends what its sessions left first.
TEST_F(KilledServer, ATurnCutByTheServersStopSaysSoAtTheNextStart) {
  Served served(scratch_.path(), "home");
  served.start();
  const pid_t left_child = leave_child(served, "q1", true);
  ASSERT_GT(left_child, 0);
  ASSERT_TRUE(served.send("q1", "hang", false, repo_text_).contains("ok")) << served.log();
  ASSERT_TRUE(eventually([&] { return served.session("q1")["status"] == "in_progress"; }, kLong));
  const pid_t agent = *served.agent_pid("q1");
  served.server->stop(kLong);
  EXPECT_TRUE(process_ended(agent));
  EXPECT_TRUE(process_ended(left_child));
  EXPECT_TRUE(served.left().empty()) << nolm::testing::describe(served.left());

  served.start();
  auto ended = served.last_turn_end("q1");
  ASSERT_TRUE(ended) << served.session("q1").dump();
  EXPECT_EQ((*ended)["status"], "error") << ended->dump();
  EXPECT_EQ((*ended)["stopReason"], "interrupted") << ended->dump();
  EXPECT_EQ((*ended)["finalText"], "the server stopped before this turn finished") << ended->dump();
  EXPECT_EQ(served.session("q1")["status"], "idle") << served.session("q1").dump();
}

// What streamed before the stop stays in the session as the agent's text,
// before the turn's end, as the user saw it.
TEST_F(KilledServer, TheTextATurnCutByTheServersStopStreamedIsKept) {
  Served served(scratch_.path(), "home");
  served.start();
  ASSERT_TRUE(served.send("c1", "stream-cut", true, repo_text_).contains("ok")) << served.log();
  auto tool_started = [&] {
    const Json read = served.session("c1");
    for (const Json& event : read["events"])
      if (event["payload"]["type"] == "tool_call_started") return true;
    return false;
  };
  ASSERT_TRUE(eventually(tool_started, kLong)) << served.session("c1").dump();
  served.server->stop(kLong);

  served.start();
  const Json events = served.session("c1")["events"];
  std::vector<std::string> tail;
  for (const Json& event : events) {
    const Json& payload = event["payload"];
    if (payload["type"] == "assistant_text") tail.push_back("text: " + payload.value("text", ""));
    if (payload["type"] == "turn_completed")
      tail.push_back("end: " + payload.value("finalText", ""));
  }
  const std::vector<std::string> expected{"text: Half of a reply",
                                          "end: the server stopped before this turn finished"};
  EXPECT_EQ(tail, expected) << events.dump();
}

}  // namespace
}  // namespace nolm::server
