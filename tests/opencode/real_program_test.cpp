// The side runs of the real OpenCode: its model listing and the command
// probe of a folder; and their time limits, with a stand-in that hangs.

#include <gtest/gtest.h>

#include "harness/agent_lookup.h"
#include "harness/binpath.h"
#include "harness/opencode/commands.h"
#include "harness/opencode/models.h"
#include "opencode/opencode_peer.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/git_repo.h"
#include "support/no_agents.h"
#include "support/temp_dir.h"

namespace nolm::opencode {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nolm::testing::git_in;
using nolm::testing::run;

class RealOpenCodeTest : public ::testing::Test {
 protected:
  RealOpenCodeTest() : peer_(home_.path() / "peer", nlohmann::json::array()) {
    store::forget_data_dir_for_tests();
    forget_opencode_commands_for_tests();
    harness::opencode_models_cache().clear_models_cache();
  }
  ~RealOpenCodeTest() override {
    store::forget_data_dir_for_tests();
    forget_opencode_commands_for_tests();
    harness::opencode_models_cache().clear_models_cache();
  }

  nolm::testing::TempDir home_;
  nolm::testing::ScopedEnv env_{"NOLM_HOME", home_.path().c_str()};
  testing::OpenCodePeer peer_;
};

TEST_F(RealOpenCodeTest, TheModelsOfTheConfiguredProvider) {
  // This process runs inside a repository; the listing must leave it alone
  // (OpenCode files a project id into the repository it starts in).
  fs::path repo = home_.path() / "repo";
  fs::create_directories(repo);
  git_in(repo, {"init", "-q"});
  git_in(repo, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m",
                "root"});
  fs::path before = fs::current_path();
  fs::current_path(repo);
  auto models = run(opencode_models());
  fs::current_path(before);
  EXPECT_FALSE(fs::exists(repo / ".git/opencode"));
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].id, "fake/fake-model");
  EXPECT_EQ(models[0].arg, "fake/fake-model");
  EXPECT_EQ(models[0].label, "Fake Model");
  EXPECT_EQ(models[0].provider, "fake");
  EXPECT_EQ(models[1].id, "fake/other-model");
  // Kept: a second listing answers from the cache.
  auto cached = harness::opencode_models_cache().cached_models("");
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, models);
  auto info = run(opencode_model_info("fake/other-model"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->label, "Fake Model");
  auto unlisted = run(opencode_model_info("acme/new"));
  ASSERT_TRUE(unlisted);
  EXPECT_EQ(unlisted->label, "new");
  EXPECT_FALSE(run(opencode_model_info("")));
}

TEST_F(RealOpenCodeTest, TheCommandProbeReadsAThrowawaySessionOnce) {
  const std::string folder = peer_.work().string();
  // OpenCode's first start in a fresh home takes over 20 s on a loaded machine;
  // the limit itself is HangingOpenCodeTest's to check.
  auto commands = run(list_opencode_commands(folder, 120s));
  ASSERT_TRUE(commands) << commands.error();
  ASSERT_FALSE(commands->empty());
  bool review = false;
  for (const auto& c : *commands) {
    review = review || c.name == "review";
    EXPECT_TRUE(c.argument_hint.empty());
    EXPECT_TRUE(c.aliases.empty());
  }
  EXPECT_TRUE(review);
  // The folder is probed once: a later listing starts no program.
  nolm::testing::ScopedEnv no_path("PATH", "/nonexistent");
  harness::reset_lookups_for_tests();
  auto again = run(list_opencode_commands(folder));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *commands);
}

// An opencode that tells its version and then hangs.
class HangingOpenCodeTest : public ::testing::Test {
 protected:
  HangingOpenCodeTest() {
    const auto bin = dir_.path() / "bin";
    std::filesystem::create_directories(bin);
    nolm::testing::write_file(bin / "opencode",
                              "#!/bin/sh\n[ \"$1\" = --version ] && { echo 1.19.5; exit 0; }\n"
                              "exec sleep 600\n");
    std::filesystem::permissions(bin / "opencode", std::filesystem::perms::owner_all);
    path_.emplace("PATH", (bin.string() + ":" + none_.path()).c_str());
    harness::reset_lookups_for_tests();
    forget_opencode_commands_for_tests();
  }
  ~HangingOpenCodeTest() override {
    harness::reset_lookups_for_tests();
    forget_opencode_commands_for_tests();
  }
  nolm::testing::TempDir dir_;
  // The newest opencode found wins: one the machine has must not be found.
  nolm::testing::NoAgentsInstalled none_;
  std::optional<nolm::testing::ScopedEnv> path_;
};

TEST_F(HangingOpenCodeTest, ListingsGiveUpAtTheirLimits) {
  // The login shell's PATH is read once, before the clock starts: a slow
  // profile on the test machine is not the listings' time.
  (void)run(harness::find_agent_cli());
  auto started = std::chrono::steady_clock::now();
  auto models = run(run_opencode_cli({"models", "--verbose"}, 500ms));
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error(), "opencode models timed out");
  auto commands = run(list_opencode_commands(dir_.path().string(), 500ms));
  ASSERT_FALSE(commands);
  EXPECT_EQ(commands.error().text, "timed out reading OpenCode's commands");
  // The program would hang ten minutes: both listings ended at their
  // 500 ms limits, with the rest of a minute for starting two programs on a
  // busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_FALSE(cached_opencode_commands(dir_.path().string()));
}

// OpenCode opens the probe's session and then never lists its commands: the
// probe gives up at its limit and still deletes that session, which would
// otherwise stay in the user's own session list.
TEST(OpenCodeProbe, AProbeCutShortDeletesTheSessionItOpened) {
  nolm::testing::TempDir dir;
  const auto bin = dir.path() / "bin";
  const auto deleted = dir.path() / "deleted";
  std::filesystem::create_directories(bin);
  nolm::testing::write_file(bin / "opencode", R"(#!/usr/bin/python3
import json, os, sys
args = sys.argv[1:]
if args[:1] == ["--version"]:
    print("1.19.5")
    sys.exit(0)
if "delete" in args:
    with open(os.environ["FAKE_OPENCODE_DELETED"], "a") as f:
        f.write(args[-1] + "\n")
    sys.exit(0)
for line in sys.stdin:
    try:
        message = json.loads(line)
    except ValueError:
        continue
    if message.get("method") == "initialize":
        print(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": {}}), flush=True)
    elif message.get("method") == "session/new":
        print(json.dumps({"jsonrpc": "2.0", "id": message["id"],
                          "result": {"sessionId": "ses_probe1"}}), flush=True)
import time
time.sleep(600)
)");
  std::filesystem::permissions(bin / "opencode", std::filesystem::perms::owner_all);
  nolm::testing::ScopedEnv path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
  nolm::testing::ScopedEnv log("FAKE_OPENCODE_DELETED", deleted.c_str());
  harness::reset_lookups_for_tests();
  forget_opencode_commands_for_tests();
  // A limit long enough for the session to open on a loaded machine; the
  // commands never come.
  auto commands = run(list_opencode_commands(dir.path().string(), 5s));
  ASSERT_FALSE(commands);
  EXPECT_EQ(commands.error().text, "timed out reading OpenCode's commands");
  EXPECT_EQ(nolm::testing::read_file(deleted), "ses_probe1\n");
  harness::reset_lookups_for_tests();
  forget_opencode_commands_for_tests();
}

}  // namespace
}  // namespace nolm::opencode
