// Settling a task after its pull request was merged, with real sessions of
// the fake Claude Code in real worktrees: settled only on the merged
// branch, its agent stopped and its worktree removed; a task that another
// machine runs is held for it; failures are logged.

#include "orchestration/settle_after_merge.h"

#include <gtest/gtest.h>

#include "bots/task_updates.h"
#include "engine/live_sessions.h"
#include "git/worktrees.h"
#include "harness/binpath.h"
#include "live_sessions_support.h"
#include "orchestration/messages.h"
#include "stalls/held_flags_file.h"
#include "stalls/stall_tracker.h"
#include "support/fake_github.h"
#include "support/temp_dir.h"

namespace nolm::orchestration {
namespace {

using testing::git_in;
using testing::read_file;
using testing::run;
using testing::write_file;

class SettleAfterMergeTest : public testing::LiveSessionsTest {
 protected:
  // A task in a worktree of its own, on branch "worktree-{name}".
  records::SessionIndexItem task_in_worktree(const std::string& id, const std::string& name,
                                             std::optional<std::string> parent = std::nullopt) {
    const std::string folder = *git::worktree_path(repos().project, name);
    git_in(repos().project, {"worktree", "add", "-q", "-b", git::worktree_name(name), folder});
    new_session(id, folder, std::move(parent));
    change_entry(id, [&](records::SessionIndexItem& e) {
      e.worktree_name = name;
      e.project_path = project();
    });
    EXPECT_TRUE(eventually([&] { return entry(id).status != records::SessionStatus::InProgress; }));
    return entry(id);
  }
  Result<> settle(const std::string& id, const std::string& head) {
    return run(settle_after_merge(id, head, sink()));
  }
};

TEST_F(SettleAfterMergeTest, ATaskOnTheMergedBranchIsSettledStoppedAndItsWorktreeRemoved) {
  const auto task = task_in_worktree("task", "w1");
  ASSERT_TRUE(run(engine::has_live_agent("task")));
  ASSERT_TRUE(settle("task", "worktree-w1"));
  const auto after = entry("task");
  EXPECT_TRUE(after.archived);
  EXPECT_TRUE(after.worktree_removed);
  EXPECT_FALSE(std::filesystem::exists(task.cwd));
  EXPECT_TRUE(eventually([&] { return !run(engine::has_live_agent("task")); }));
  // Again: already settled, nothing more happens.
  EXPECT_TRUE(settle("task", "worktree-w1"));
}

TEST_F(SettleAfterMergeTest, TheTasksBotHearsOfItAtItsNextTurn) {
  bots::forget_task_updates_for_tests();
  const std::string folder = add_bot("b1", "Ada");
  new_session("chat", folder);
  const auto task = task_in_worktree("task", "w4", "chat");
  ASSERT_TRUE(settle("task", "worktree-w4"));
  ASSERT_TRUE(entry("task").archived);
  ASSERT_TRUE(run(send_session_message("chat", "next", std::nullopt, std::nullopt, sink())));
  const std::string note = "[Since your last turn, outside this chat:\n- Task \"" + task.title +
                           "\" (task): the user settled it.]";
  EXPECT_TRUE(eventually([&] {
    for (const auto& shown : emitted("agent_event")) {
      const auto& payload = shown["payload"];
      if (payload["type"] == "assistant_text" &&
          payload.value("text", "").find(note) != std::string::npos)
        return true;
    }
    return false;
  }));
  // Told once: settling again says nothing more.
  ASSERT_TRUE(settle("task", "worktree-w4"));
  EXPECT_EQ(bots::take_since_last_turn(folder), std::nullopt);
}

TEST_F(SettleAfterMergeTest, OnlyTheExactMergedBranchSettles) {
  const auto task = task_in_worktree("task", "w2");
  EXPECT_TRUE(settle("task", "WORKTREE-w2")) << "no failure either";
  EXPECT_FALSE(entry("task").archived);
  git_in(task.cwd, {"checkout", "-q", "-b", "elsewhere"});
  EXPECT_TRUE(settle("task", "worktree-w2"));
  EXPECT_FALSE(entry("task").archived) << "its worktree has another branch now";
  EXPECT_TRUE(std::filesystem::exists(task.cwd));

  // A removed worktree is judged by the stored branch and kept as it is.
  change_entry("task", [](records::SessionIndexItem& e) {
    e.worktree_removed = true;
    e.branch = "feature";
  });
  EXPECT_TRUE(settle("task", "feature"));
  EXPECT_TRUE(entry("task").archived);
  EXPECT_TRUE(std::filesystem::exists(task.cwd)) << "nothing deleted";
}

TEST_F(SettleAfterMergeTest, NobodyKnowsTheSessionSoNothingHappens) {
  EXPECT_TRUE(settle("nobody", "main"));
  EXPECT_FALSE(std::filesystem::exists(home() / "held-flags.json"));
}

// A task this machine started on another machine, which no machine
// reports now: the settle waits in "held-flags.json" for that machine. The
// worktree goes with it only when the last report showed one still there.
TEST_F(SettleAfterMergeTest, ATaskKnownOnlyAsStartedElsewhereIsHeldForItsMachine) {
  write_file(home() / "remote-tasks.json",
             R"([{"machine":"m1","child":"far1","parent":"chat"},
                 {"machine":"m2","child":"far2","parent":"chat"},
                 {"machine":"m2","child":"far3","parent":"chat"}])");
  auto reported = [](const std::string& id, bool removed) {
    records::SessionIndexItem item;
    item.session_id = id;
    item.title = id;
    item.created = "2026-01-02T03:04:05.678Z";
    item.modified = item.created;
    item.worktree_name = "w";
    item.worktree_removed = removed;
    return nlohmann::json{{"item", records::write_session_index_item(records::as_value, item)},
                          {"busy", false},
                          {"asking", false},
                          {"background", false}};
  };
  stalls::forget_stall_tracker_for_tests();
  run(stalls::store_remote_facts(
      "m2", "Box", std::vector<nlohmann::json>{reported("far2", false), reported("far3", true)}));
  struct Case {
    std::string id, machine;
    bool remove_worktree;
  };
  for (const Case& c :
       {Case{"far1", "m1", false}, Case{"far2", "m2", true}, Case{"far3", "m2", false}}) {
    SCOPED_TRACE(c.id);
    const size_t before = emitted("held_flags_changed").size();
    ASSERT_TRUE(settle(c.id, "worktree-w"));
    auto held = run(stalls::find_hold(c.id));
    ASSERT_TRUE(held);
    EXPECT_EQ(held->machine, c.machine);
    EXPECT_EQ(held->archived, std::optional<bool>(true));
    EXPECT_EQ(held->remove_worktree, c.remove_worktree);
    EXPECT_EQ(held->head, std::optional<std::string>("worktree-w"));
    EXPECT_EQ(held->aside, std::nullopt);
    EXPECT_EQ(held->pinned, std::nullopt);
    EXPECT_FALSE(held->at.empty());
    EXPECT_EQ(emitted("held_flags_changed").size(), before + 1);
  }
  stalls::forget_stall_tracker_for_tests();
}

// The merged pull request's head comes from the real gh, which reads the
// fake GitHub host where the project is acme/app.
TEST_F(SettleAfterMergeTest, AFailedSettleIsLoggedWithItsSession) {
  nolm::testing::FakeGithub host(home() / "github-host");
  nolm::testing::GhAtFakeHost gh(host, home());
  git_in(repos().project, {"remote", "add", "hub", "https://ghe.test/acme/app.git"});
  harness::forget_gh();
  task_in_worktree("task", "w3");
  nlohmann::json state = host.state();
  state["repos"]["acme/app"]["prs"] = nlohmann::json::parse(
      R"([{"number":5,"headRefName":"worktree-w3","isCrossRepository":false,"state":"MERGED"},
          {"number":6,"headRefName":"worktree-w3","isCrossRepository":true,"state":"MERGED"}])");
  host.set_state(state);
  ASSERT_TRUE(run(send_session_message("task", "hang", std::nullopt, std::nullopt, sink())));
  ASSERT_TRUE(eventually([&] { return run(engine::is_turn_running("task")); }));

  // A pull request from another repository settles nothing and says
  // nothing; one gh cannot show is a failure like a refused settle.
  const auto logged_by = [&](uint64_t number) {
    ::testing::internal::CaptureStderr();
    run(settle_merged_task("task", project(), number, sink()));
    return ::testing::internal::GetCapturedStderr();
  };
  EXPECT_EQ(logged_by(6), "");
  const std::string unknown = logged_by(7);
  EXPECT_TRUE(unknown.starts_with("[merge] could not settle task: ")) << unknown;
  EXPECT_EQ(logged_by(5),
            "[merge] could not settle task: session task is mid-turn — settle it once the turn "
            "finishes, or stop it first\n");
  EXPECT_FALSE(entry("task").archived);
  // Each head asked of gh in the project's folder.
  ASSERT_EQ(gh.runs().size(), 3u);
  EXPECT_EQ(gh.runs()[2],
            nlohmann::json::parse(R"(["pr","view","5","--json","headRefName,isCrossRepository"])"));
  for (const std::string& c : host.connects()) EXPECT_EQ(c, "ghe.test:443");
  harness::forget_gh();
}

}  // namespace
}  // namespace nolm::orchestration
