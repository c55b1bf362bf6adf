#pragma once
// The GitHub client's tests through Debian's real gh against the fake
// GitHub host: the host, gh pointed at it, a home folder, and working
// copies whose origins are on it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness/binpath.h"
#include "issues/unavailable.h"
#include "json/codec.h"
#include "support/fake_github.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace nolm::github {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using nolm::testing::run;
using nolm::testing::ScopedEnv;

template <class T>
std::string kind_of(const std::expected<T, issues::PrUnavailable>& answer) {
  return answer ? "ok" : json::to_string(answer.error());
}

class PullsThroughGh : public ::testing::Test {
 protected:
  PullsThroughGh()
      : host(root.path() / "host"),
        gh(host, root.path()),
        home_("HOME", (root.path() / "home").c_str()) {
    fs::create_directories(root.path() / "home");
    harness::forget_gh();
  }
  ~PullsThroughGh() override {
    harness::forget_gh();
    for (const std::string& c : host.connects()) EXPECT_EQ(c, "ghe.test:443");
  }

  // A working copy whose origin is on the fake host (or the URL given).
  std::string checkout(const std::string& name, const std::string& origin = "") {
    fs::path dir = root.path() / name;
    nolm::testing::init_repo(dir);
    nolm::testing::git_in(dir, {"remote", "add", "origin",
                                origin.empty() ? "https://ghe.test/" + name + ".git" : origin});
    return dir.string();
  }
  void add_repo(const std::string& repo, Json prs, const std::string& owner_type = "User") {
    Json state = host.state();
    state["repos"][repo] = {{"ownerType", owner_type}, {"prs", std::move(prs)}};
    host.set_state(state);
  }
  void set(const std::string& key, Json value) {
    Json state = host.state();
    state[key] = std::move(value);
    host.set_state(state);
  }
  // The GraphQL bodies the host took.
  std::vector<Json> graphql() {
    std::vector<Json> out;
    for (const Json& r : host.requests()) {
      if (r.value("path", "") == "/api/graphql") out.push_back(r["body"]);
    }
    return out;
  }

  nolm::testing::TempDir root;
  nolm::testing::FakeGithub host;
  nolm::testing::GhAtFakeHost gh;
  ScopedEnv home_;
};

inline Json pr(int number, const std::string& state, const std::string& head,
               const std::string& at) {
  return {{"number", number},    {"state", state},
          {"headRefName", head}, {"title", "pr " + std::to_string(number)},
          {"createdAt", at},     {"updatedAt", at}};
}

}  // namespace nolm::github
