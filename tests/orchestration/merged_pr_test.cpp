
// The stall watcher's check of a merged pull request: only a merge of the
// task's own branch in the same repository is told to the task's bot, once
// per number, with the real gh asked for the head of the fake GitHub host.

#include "orchestration/merged_pr.h"

#include <gtest/gtest.h>

#include "bots/bots_support.h"
#include "bots/task_updates.h"
#include "harness/binpath.h"
#include "runtime/clock.h"
#include "support/fake_github.h"
#include "support/git_repo.h"
#include "support/lasting_clock.h"

namespace nolm::orchestration {
namespace {

using nolm::testing::run;

// A task in a repository, owner/repo, whose pull requests the fake GitHub
// host shows.
class MergedPrTest : public bots::testing::BotsTest {
 protected:
  MergedPrTest() {
    harness::reset_lookups_for_tests();
    bots::forget_task_updates_for_tests();
    bots::set_wake_clock_for_tests(&clock_);  // wakes sleep on it, unsent
  }
  ~MergedPrTest() override {
    harness::reset_lookups_for_tests();
    bots::forget_task_updates_for_tests();
    bots::set_wake_clock_for_tests(nullptr);
  }
  static records::SessionIndexItem item(const std::string& id, const std::string& cwd,
                                        std::optional<std::string> parent = std::nullopt) {
    auto entry = BotsTest::item(id, cwd, std::move(parent));
    entry.title = "Title of " + id;
    return entry;
  }
  void prs(const nlohmann::json& list) {
    nlohmann::json state = host_.state();
    state["repos"]["owner/repo"] = {{"prs", list}};
    host_.set_state(state);
  }
  static nlohmann::json pr(int number, std::string head, bool cross = false) {
    return {{"number", number},
            {"state", "MERGED"},
            {"headRefName", std::move(head)},
            {"isCrossRepository", cross}};
  }
  static std::string url(int number) {
    return "https://ghe.test/owner/repo/pull/" + std::to_string(number);
  }
  size_t gh_runs() { return gh_.runs().size(); }

  runtime::ManualClock& clock_ = nolm::testing::lasting_manual_clock();
  nolm::testing::FakeGithub host_{home() / "github-host"};
  nolm::testing::GhAtFakeHost gh_{host_, home()};
  nolm::testing::ScopedEnv home_env_{"HOME", home().c_str()};
};

TEST_F(MergedPrTest, AMergeOfTheTasksOwnBranchIsToldOnce) {
  bots::Bot ada = make_bot("a", "Ada");
  save({ada});
  auto repo = nolm::testing::make_origin_and_clone(home() / "git");
  nolm::testing::git_in(repo.project, {"checkout", "-q", "-b", "feature"});
  nolm::testing::commit_file(repo.project, "f.txt", "work\n");
  nolm::testing::git_in(repo.project, {"push", "-q", "origin", "feature"});
  auto task = item("task", repo.project.string(), "chat");
  task.branch = "recorded";
  index({item("chat", ada.path), task});
  prs(nlohmann::json::array({pr(5, "feature"), pr(6, "feature", true), pr(7, "other")}));

  EXPECT_TRUE(run(note_merged_pr(task, url(5), 5)));
  ASSERT_EQ(gh_runs(), 1u);
  EXPECT_EQ(gh_.runs()[0], nlohmann::json::parse(R"(["pr","view","5","--json",)"
                                                 R"("headRefName,isCrossRepository",)"
                                                 R"("--repo","owner/repo"])"));
  EXPECT_TRUE(run(note_merged_pr(task, url(5), 5)));
  EXPECT_EQ(gh_runs(), 1u) << "a number told once is not asked again";
  EXPECT_TRUE(run(note_merged_pr(task, url(6), 6))) << "a fork's";
  EXPECT_TRUE(run(note_merged_pr(task, url(7), 7))) << "another branch's";
  EXPECT_EQ(bots::pending_task_lines(ada.path, "task"),
            std::vector<std::string>{"its PR #5 was merged"});

  // The user merged it through Nolm first: the watcher's check says nothing.
  run(bots::report_since_last_turn(8, "the user merged its PR #8", task));
  const size_t before = gh_runs();
  EXPECT_TRUE(run(note_merged_pr(task, url(8), 8)));
  EXPECT_EQ(gh_runs(), before);

  // A worktree that is gone: the recorded branch decides.
  prs(nlohmann::json::array({pr(9, "recorded")}));
  task.worktree_removed = true;
  EXPECT_TRUE(run(note_merged_pr(task, url(9), 9)));
  EXPECT_EQ(bots::pending_task_lines(ada.path, "task"),
            (std::vector<std::string>{"its PR #5 was merged", "the user merged its PR #8",
                                      "its PR #9 was merged"}));

  // One gh cannot show (GitHub knows no such number) is tried again later.
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(run(note_merged_pr(task, url(10), 10)));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("[bot since err] PR #10: "), std::string::npos) << logged;
  EXPECT_FALSE(bots::pr_reported("task", 10)) << "tried again at the next sight of the merge";
  for (const std::string& c : host_.connects()) EXPECT_EQ(c, "ghe.test:443");
}

}  // namespace
}  // namespace nolm::orchestration
