#pragma once
// The nolm client against the real nolm-serve over "nolm.sock", in a real
// repository with a bare origin and a plain folder beside it, the fake
// Claude Code and the client itself on the server's PATH.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/nolm_run.h"
#include "support/eventually.h"
#include "support/fake_github.h"
#include "support/git_repo.h"
#include "support/no_agents.h"
#include "support/server_process.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace nolm::server {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using nolm::testing::environment_with;
using nolm::testing::eventually;
using nolm::testing::NolmOptions;
using nolm::testing::NolmRun;
using nolm::testing::Program;
using nolm::testing::start_program;
using nolm::testing::TempDir;

class CliServer : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = fs::canonical(nolm::testing::make_origin_and_clone(scratch_.path()).project);
    fs::create_directories(plain_);
    plain_ = fs::canonical(plain_);
    start_server(std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_claude", {});
  }
  // The server's agents (a real Claude Code writes into HOME as it ends) are
  // over before the scratch folder goes.
  void TearDown() override {
    if (server_) server_->stop();
  }
  // The server, with `agents` first on its PATH; its agents reach the same
  // client as the test does. A server started again after a kill writes a
  // log of its own, so the wait for its announcement is not met by the last.
  void start_server(const std::string& agents,
                    std::map<std::string, std::optional<std::string>> env,
                    const std::string& log_name = "server.err") {
    launch_server(agents, std::move(env), log_name);
    ASSERT_TRUE(server_->wait_for_output("listening on")) << server_->stderr_text();
    struct stat st;
    ASSERT_TRUE(eventually([&] {
      return ::lstat((home_ / "nolm.sock").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    })) << server_->stderr_text();
  }
  // The server with gh pointed at `host` (its shim first on PATH behind the
  // fake Claude Code, tokens of github.com and CI left out); `env` adds to it
  // and wins where both name a variable.
  void start_server_at(const nolm::testing::FakeGithub& host,
                       std::map<std::string, std::optional<std::string>> env = {}) {
    fs::create_directories(scratch_ / "gh-config");
    for (auto& [name, value] : host.gh_env(scratch_ / "gh-config", scratch_ / "gh-args.jsonl"))
      env.try_emplace(name, value);
    for (const char* unset : {"GH_TOKEN", "GITHUB_TOKEN", "CI"}) env[unset] = std::nullopt;
    const std::string shim = env["PATH"].value_or("");
    start_server(
        std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_claude:" + shim.substr(0, shim.find(':')),
        env);
  }
  // The same, not waiting for anything; `program` and `args` in place of
  // nolm-serve's when given.
  void launch_server(const std::string& agents,
                     std::map<std::string, std::optional<std::string>> env,
                     const std::string& log_name, std::optional<std::string> program = {},
                     const std::vector<std::string>& args = {}) {
    const std::string bin = fs::path(nolm::testing::program_path("nolm")).parent_path().string();
    // The fakes and the system's programs, no agent nor gh of this machine's.
    for (auto& [name, value] :
         nolm::testing::no_agents_env(scratch_ / "no-agents", scratch_.path(), agents + ":" + bin))
      env[name] = value;
    env["NOLM_HOME"] = home_.string();
    env["HOME"] = scratch_.path().string();
    // Its temporary files (a folder snapshot's index) go with the scratch.
    fs::create_directories(scratch_ / "tmp");
    env.try_emplace("TMPDIR", (scratch_ / "tmp").string());
    server_.emplace(
        nolm::testing::start_program_at(program.value_or(nolm::testing::program_path("nolm-serve")),
                                        args, environment_with(env), scratch_ / log_name));
  }

  // The client as a user's shell runs it: outside every session unless
  // `session` names one.
  NolmRun nolm(const std::vector<std::string>& args, std::optional<std::string> session = {},
               std::optional<fs::path> cwd = {}) {
    NolmOptions options;
    options.env = {{"NOLM_HOME", home_.string()},
                   {"NOLM_ENDPOINT", std::nullopt},
                   {"NOLM_SESSION_ID", session},
                   {"HOME", scratch_.path().string()}};
    options.cwd = cwd ? *cwd : repo_;
    return nolm::testing::run_nolm(args, options);
  }
  json listed(std::optional<std::string> session = {}) {
    NolmRun run = nolm({"session", "ls", "--all", "--json"}, session);
    EXPECT_EQ(run.status, 0) << run.err;
    return json::parse(run.out, nullptr, false);
  }
  std::optional<json> find(const std::string& id) {
    for (const json& s : listed())
      if (s["sessionId"] == id) return s;
    return std::nullopt;
  }
  bool idle(const std::string& id) {
    auto s = find(id);
    return s && (*s)["status"] != "in_progress";
  }
  // `nolm session new`, checked for its two streams; answers the new id.
  std::string started(const std::vector<std::string>& args, const std::string& line_start,
                      std::optional<std::string> session = {}, std::optional<fs::path> cwd = {}) {
    std::vector<std::string> argv{"session", "new"};
    argv.insert(argv.end(), args.begin(), args.end());
    NolmRun run = nolm(argv, session, cwd);
    EXPECT_EQ(run.status, 0) << run.err << server_->stderr_text();
    EXPECT_TRUE(run.out.ends_with("\n")) << run.out;
    std::string id = run.out.substr(0, run.out.find('\n'));
    EXPECT_EQ(run.out, id + "\n") << "only the id on standard output";
    EXPECT_EQ(id.size(), 36u) << id;
    EXPECT_TRUE(run.err.starts_with(line_start)) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    return id;
  }

#ifdef NOLM_CRASH_SERVE
  // A child that a killed server was forking holds its lock until it execs
  // or ends; the next server starts once that has let go.
  void wait_lock_free() {
    const fs::path lock = home_ / "serve.lock";
    ASSERT_TRUE(eventually([&] {
      int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return true;
      const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      ::close(fd);
      return free;
    }));
  }
  // The server again, as the crash server that kills itself at `point`.
  void crash_at(const std::string& point,
                std::map<std::string, std::optional<std::string>> env = {}) {
    server_.reset();
    wait_lock_free();
    launch_server(std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_claude", std::move(env),
                  "crash-" + std::to_string(++crashes_) + ".err",
                  nolm::testing::built_program(NOLM_CRASH_SERVE), {"at", point});
    ASSERT_TRUE(server_->wait_for_output("listening on")) << server_->stderr_text();
  }
  // The crash came at its point; the real server starts after it.
  void restart_after_crash(std::map<std::string, std::optional<std::string>> env = {}) {
    ASSERT_EQ(server_->wait(std::chrono::seconds(60)), 128 + SIGKILL) << server_->stderr_text();
    server_.reset();
    wait_lock_free();
    start_server(std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_claude", std::move(env),
                 "restart-" + std::to_string(crashes_) + ".err");
  }
  int crashes_ = 0;
#endif

  TempDir scratch_;
  fs::path home_ = scratch_ / "home";
  fs::path repo_;
  fs::path plain_ = scratch_ / "plain";
  std::optional<Program> server_;
};

}  // namespace nolm::server
