#pragma once
// The `nolm` program against a fake app in its own folder: what a run sends
// and what it prints on which stream.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nolm_run.h"
#include "peers/fake_app.h"
#include "support/temp_dir.h"

namespace nolm::testing {

// The terminal pieces the client sets around its lines reach a terminal
// only: the runs here write into files, so what they print has none.
inline const std::string kDim;
inline const std::string kReset;

// A session summary in the app's wire form.
inline std::string summary(const std::string& id, const std::string& title,
                           const std::string& branch = "null", const std::string& worktree = "null",
                           const std::string& rest = R"("parentSessionId":null,"hidden":false})") {
  return R"({"sessionId":")" + id + R"(","title":")" + title + R"(","cwd":"/w/)" + id +
         R"(","projectPath":"/p","branch":)" + branch + R"(,"worktreeName":)" + worktree +
         R"(,"status":"idle","modified":"2026-12-19T10:00:00.000Z",)" + rest;
}

// One app per test, answering every request with `answer`; runs see it
// through NOLM_ENDPOINT, outside any session and any repository.
class Cli : public ::testing::Test {
 protected:
  void serve(std::string answer) {
    app_.reset();
    std::filesystem::remove(dir_ / "nolm.sock");
    app_ = std::make_unique<FakeApp>(dir_ / "nolm.sock", FakeAppScript{.answers = {answer + "\n"}});
    ASSERT_TRUE(app_->ready());
  }
  NolmRun nolm(const std::vector<std::string>& args,
               std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("NOLM_ENDPOINT", (dir_ / "nolm.sock").string());
    env.emplace("NOLM_SESSION_ID", std::nullopt);
    return run_nolm(args, {.env = env, .cwd = dir_.path()});
  }
  std::vector<std::string> requests() {
    return app_ ? app_->requests() : std::vector<std::string>{};
  }

  TempDir dir_;
  std::unique_ptr<FakeApp> app_;
};

}  // namespace nolm::testing
