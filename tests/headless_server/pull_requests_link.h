/*
 * Runs nolm-serve as a child process and calls its commands from outside, with a scripted host
 * behind gh. SetUp builds the child's environment, starts it and keeps the port and token that
 * calls() needs to open a link. A test prepares checkouts and the host's state, sends commands,
 * then reads what gh did from graphql() and gh_runs().
 */
#pragma once
// The real nolm-serve with its gh (Debian's, behind the logging shim)
// pointed at the fake GitHub host, and an independent client on its
// WebSocket link: checkouts whose origins are on ghe.test, the state of the
// host, the documents gh sent and the calls answered by id.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>

#include "support/fake_github.h"
#include "support/git_repo.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/ws_plan.h"

namespace nolm::server {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using nolm::testing::slurp;

// One time fills both createdAt and updatedAt, so ordering by either gives the same result; number
// 7 gets the title "pr 7".
inline Json pr(int number, const std::string& state, const std::string& head,
               const std::string& at) {
  return {{"number", number},    {"state", state},
          {"headRefName", head}, {"title", "pr " + std::to_string(number)},
          {"createdAt", at},     {"updatedAt", at}};
}

class PullRequestsOverTheLink : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scratch_ / "user");
    fs::create_directories(scratch_ / "gh-config");
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {
        {"NOLM_HOME", (scratch_ / "home").string()},
        {"HOME", (scratch_ / "user").string()},
        {"GH_TOKEN", std::nullopt},
        {"GITHUB_TOKEN", std::nullopt},
        {"CI", std::nullopt}};
    for (auto& [name, value] : host_.gh_env(scratch_ / "gh-config", shim_log_)) {
      env.emplace_back(name, value);
    }
    // Building the map keeps the first of two equal names, so the five set above win over the same
    // names from gh_env; extra_env_ is assigned afterwards and wins over both.
    std::map<std::string, std::optional<std::string>> vars(env.begin(), env.end());
    for (auto& [name, value] : extra_env_) vars[name] = value;
    server_.emplace(nolm::testing::start_program(
        "nolm-serve", {}, nolm::testing::environment_with(vars), scratch_ / "server.err"));
    // A failure here leaves SetUp before the port is dereferenced, and gtest then skips the test's
    // body.
    ASSERT_TRUE(server_->wait_for_output("listening on")) << server_->stderr_text();
    port_ = *nolm::testing::announced_port(server_->stderr_text());
    token_ = slurp(scratch_ / "home" / "serve-token");
  }
  void TearDown() override {
    for (const std::string& c : host_.connects()) EXPECT_EQ(c, "ghe.test:443");
  }

  // The name "me/app" gives the folder work/me/app and, with no origin passed, the repository
  // me/app on ghe.test.
  std::string checkout(const std::string& name, const std::string& origin = "") {
    fs::path dir = scratch_ / "work" / name;
    nolm::testing::init_repo(dir);
    nolm::testing::git_in(dir, {"remote", "add", "origin",
                                origin.empty() ? "https://ghe.test/" + name + ".git" : origin});
    return dir.string();
  }
  void add_repo(const std::string& repo, Json prs, const std::string& owner_type = "User") {
    // set_state is given the whole state, so the current one is read first; a second call for the
    // same repo replaces its pull requests.
    Json state = host_.state();
    state["repos"][repo] = {{"ownerType", owner_type}, {"prs", std::move(prs)}};
    host_.set_state(state);
  }
  void set(const std::string& key, Json value) {
    Json state = host_.state();
    state[key] = std::move(value);
    host_.set_state(state);
  }
  std::vector<Json> graphql() {
    std::vector<Json> out;
    for (const Json& r : host_.requests()) {
      if (r.value("path", "") == "/api/graphql") out.push_back(r["body"]);
    }
    return out;
  }
  std::vector<Json> gh_runs() { return nolm::testing::json_lines(shim_log_); }

  // The calls sent together on one link, answered by id.
  std::map<int, Json> calls(const std::vector<std::pair<std::string, Json>>& commands) {
    std::map<int, Json> answers;
    for (const Json& frame :
         nolm::testing::call_together(port_, token_, commands, scratch_ / "plan.json")) {
      if (frame.contains("id")) answers[frame["id"].get<int>()] = frame;
    }
    return answers;
  }
  Json one(const std::string& name, const Json& args) {
    auto answers = calls({{name, args}});
    EXPECT_TRUE(answers.contains(1)) << name << "\n" << server_->stderr_text();
    // A missing answer is reported without stopping the test: operator[] then makes a null Json.
    return answers[1];
  }

  // Set before SetUp: more of the server's environment.
  std::map<std::string, std::optional<std::string>> extra_env_;
  nolm::testing::TempDir scratch_;
  nolm::testing::FakeGithub host_{scratch_ / "github-host"};
  fs::path shim_log_ = scratch_ / "gh-args.jsonl";
  // Declared after the host and the folder, so it is destroyed before them.
  std::optional<nolm::testing::Program> server_;
  std::uint16_t port_ = 0;
  std::string token_;
};

}  // namespace nolm::server
