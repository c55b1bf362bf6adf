#include "engine/stop_delete.h"

#include <gtest/gtest.h>

#include "engine/worktree_removal.h"
#include "fake_claude_support.h"
#include "git/worktrees.h"
#include "lifecycle_support.h"
#include "store/session_queries.h"
#include "store/session_updates.h"

namespace nolm::engine {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using nolm::testing::read_file;
using nolm::testing::write_file;

class LifecycleTest : public EngineTest {
 protected:
  fs::path project() const { return home() / "proj"; }
  records::SessionIndexItem entry(const std::string& id, std::optional<std::string> worktree,
                                  std::optional<std::string> parent = std::nullopt) {
    records::SessionIndexItem item;
    item.session_id = id;
    item.project_path = project().string();
    item.cwd =
        worktree ? git::claude_worktrees_dir(project(), *worktree).string() : project().string();
    item.worktree_name = std::move(worktree);
    item.branch =
        item.worktree_name ? std::optional(git::worktree_name(*item.worktree_name)) : std::nullopt;
    item.parent_session_id = std::move(parent);
    item.hidden = item.parent_session_id.has_value();
    item.title = id;
    item.created = "2026-01-02T03:04:05.678Z";
    item.modified = item.created;
    EXPECT_TRUE(run(store::add_session(item)));
    return item;
  }
  fs::path add_worktree(const std::string& name) {
    auto made = run(git::add_worktree_from_base(project(), name, "main"));
    EXPECT_TRUE(made) << made.error();
    return made.value_or(fs::path());
  }
  bool has_branch(const std::string& branch) {
    auto out = runtime::run_capture({"git", "branch", "--list", branch},
                                    runtime::Environment::current(), project().string());
    return out && out->stdout_text.find(branch) != std::string::npos;
  }
  bool has_slot_agent(const std::string& id) { return run(has_live_agent(id)); }
};

TEST_F(LifecycleTest, RemovingAWorktreeEndsTheAgentTreeAndPointsAtTheMainFolder) {
  make_repo(project());
  auto folder = add_worktree("amber");
  entry("s1", "amber");
  auto [pid, kids] = put_agent_with_children("s1");

  auto updated = run(remove_session_worktree("s1"));
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_TRUE(all_gone(kids));
  EXPECT_FALSE(platform::pid_alive(pid));
  EXPECT_FALSE(has_slot_agent("s1"));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(has_branch("worktree-amber"));
  EXPECT_EQ(updated->cwd, project().string());
  EXPECT_FALSE(updated->worktree_name);
  EXPECT_TRUE(updated->worktree_removed);
  EXPECT_EQ(updated->branch, "worktree-amber");  // kept as text
  auto stored = run(store::find_session("s1"));
  EXPECT_EQ(**stored, *updated);

  auto again = run(remove_session_worktree("s1"));
  EXPECT_EQ(again.error(), "that session is not running in a worktree");
  EXPECT_EQ(run(remove_session_worktree("nope")).error(), "no session nope");
}

TEST_F(LifecycleTest, HiddenChildrenFirstAndAFolderDeletedByHand) {
  make_repo(project());
  add_worktree("parent");
  auto child_folder = add_worktree("child");
  entry("p", "parent");
  entry("c", "child", "p");
  entry("c-plain", std::nullopt, "p");
  fs::remove_all(git::claude_worktrees_dir(project(), "parent"));

  auto updated = run(remove_session_worktree("p"));
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_FALSE(fs::exists(child_folder));
  EXPECT_FALSE(has_branch("worktree-child"));
  EXPECT_FALSE(has_branch("worktree-parent"));  // pruned, then the branch goes
  EXPECT_TRUE((*run(store::find_session("c")))->worktree_removed);
}

TEST_F(LifecycleTest, LockedByALiveProcessIsRefused) {
  make_repo(project());
  auto folder = add_worktree("held");
  entry("s1", "held");
  auto reason = "session s0 (pid " + std::to_string(getpid()) + ")";
  git_in(project(), {"worktree", "lock", "--reason", reason, folder.string()});
  auto refused = run(remove_session_worktree("s1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "that worktree is in use by another session (" + reason + ")");
  EXPECT_TRUE(fs::exists(folder));

  // A lock whose process has ended does not hold the folder.
  git_in(project(), {"worktree", "unlock", folder.string()});
  git_in(project(), {"worktree", "lock", "--reason", "old (pid 999999999)", folder.string()});
  EXPECT_TRUE(run(remove_session_worktree("s1")));
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(LifecycleTest, StopEndsTheAgentTreeAndKeepsTheSession) {
  entry("s1", std::nullopt);
  auto [pid, kids] = put_agent_with_children("s1");
  EXPECT_TRUE(run(stop_session("s1")));
  EXPECT_TRUE(all_gone(kids));
  EXPECT_FALSE(platform::pid_alive(pid));
  EXPECT_FALSE(has_slot_agent("s1"));
  EXPECT_TRUE(*run(store::find_session("s1")));
  EXPECT_TRUE(run(stop_session("s1")));  // nothing running is fine
}

TEST_F(LifecycleTest, DeleteRemovesLogAtOnceAndTheRestInTheBackground) {
  make_repo(project());
  auto folder = add_worktree("gone");
  entry("s1", "gone");
  entry("kid", std::nullopt, "s1");
  write_file(log_of("s1"), "{}\n");
  write_file(log_of("kid"), "{}\n");
  fs::create_directories(home() / "attachments" / "s1");
  write_file(home() / "attachments" / "s1" / "a.png", "x");
  fs::create_directories(home() / "pi-sessions");
  write_file(home() / "pi-sessions" / "s1.jsonl", "pi");
  auto [pid, kids] = put_agent_with_children("s1");

  auto deleted = run(delete_session("s1", true, sink()));
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_TRUE(*deleted);
  EXPECT_FALSE(fs::exists(log_of("s1")));
  EXPECT_FALSE(fs::exists(log_of("kid")));
  EXPECT_FALSE(*run(store::find_session("s1")));
  EXPECT_FALSE(*run(store::find_session("kid")));
  EXPECT_TRUE(all_gone(kids));
  EXPECT_FALSE(platform::pid_alive(pid));

  // The clean-up runs on the runtime after the delete has answered.
  EXPECT_TRUE(eventually([&] {
    return !fs::exists(folder) && !fs::exists(home() / "attachments" / "s1") &&
           !fs::exists(home() / "pi-sessions" / "s1.jsonl") && !has_branch("worktree-gone");
  }));
  auto deleted_events = emitted("session_deleted");
  ASSERT_EQ(deleted_events.size(), 2u);
  EXPECT_EQ(deleted_events[0], (nlohmann::json{{"sessionId", "kid"}}));
  EXPECT_EQ(deleted_events[1], (nlohmann::json{{"sessionId", "s1"}}));

  // A second delete finds nothing, still answers and emits again.
  auto twice = run(delete_session("s1", true, sink()));
  ASSERT_TRUE(twice);
  EXPECT_FALSE(*twice);
  EXPECT_EQ(emitted("session_deleted").size(), 3u);

  EXPECT_FALSE(run(delete_session("../s1", true, sink())));
}

// The fake Claude Code with a server it started: stopping ends both, and
// the delete's log removal does not wait for the clean-up.
class FakeAgentStopTest : public testing::FakeClaudeTest {};

TEST_F(FakeAgentStopTest, StopAndDeleteEndTheServingAgentTree) {
  for (const char* id : {"s1", "s2"}) {
    auto agent = started(id);
    const auto pid = static_cast<uint32_t>(agent.child->pid());
    ASSERT_NE(serve(agent), 0);
    auto below = children_of(pid, 1);
    ASSERT_EQ(below.size(), 1u);
    put_in_slot(id, std::move(agent));
    if (std::string(id) == "s1") {
      ASSERT_TRUE(run(stop_session(id)));
      EXPECT_TRUE(*run(store::find_session(id)));
      EXPECT_TRUE(std::filesystem::exists(log_of(id)));
    } else {
      auto deleted = run(delete_session(id, true, sink()));
      ASSERT_TRUE(deleted) << deleted.error();
      EXPECT_TRUE(*deleted);
      EXPECT_FALSE(std::filesystem::exists(log_of(id)));
      EXPECT_FALSE(*run(store::find_session(id)));
    }
    EXPECT_TRUE(all_gone(below)) << id;
    EXPECT_TRUE(all_gone({pid})) << id;
    EXPECT_TRUE(eventually([&] { return !run(has_live_agent(id)); })) << id;
  }
}

}  // namespace
}  // namespace nolm::engine
