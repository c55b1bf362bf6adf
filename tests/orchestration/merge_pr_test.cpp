// Merging a task's pull request through the dispatcher, in process, with
// Debian's gh against the fake GitHub host where the project is acme/app:
// what gh is asked, which bots hear of the merge, what is settled, and each
// refusal as the user reads it.

#include "orchestration/merge_pr.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "analytics/feature_usage.h"
#include "bots/task_updates.h"
#include "dispatch/bodies.h"
#include "git/worktrees.h"
#include "github/gh/gh_run.h"
#include "harness/binpath.h"
#include "live_sessions_support.h"
#include "orchestration/pr_commands.h"
#include "support/dispatch_call.h"
#include "support/fake_github.h"

namespace nolm::orchestration {
namespace {

using nolm::testing::git_in;
using Json = nlohmann::json;

Json pull(int number, const std::string& head, Json extra = Json::object()) {
  Json pr = {{"number", number}, {"state", "OPEN"}, {"headRefName", head}, {"title", "t"}};
  pr.update(extra);
  return pr;
}

class MergePrTest : public testing::LiveSessionsTest {
 protected:
  MergePrTest()
      : host_(home() / "github-host"),
        gh_(host_, home()),
        user_home_("HOME", (home() / "user").c_str()) {
    std::filesystem::create_directories(home() / "user");
    git_in(repos().project, {"remote", "add", "hub", "https://ghe.test/acme/app.git"});
    harness::forget_gh();
    bots::forget_task_updates_for_tests();
    bind_pr_commands();
  }
  ~MergePrTest() override {
    dispatch::unbind_bodies_for_tests();
    harness::forget_gh();
    for (const std::string& c : host_.connects()) EXPECT_EQ(c, "ghe.test:443");
  }

  void prs(Json list) {
    Json state = host_.state();
    state["repos"]["acme/app"] = {{"prs", std::move(list)}};
    host_.set_state(state);
  }
  // A bot task on a branch of a worktree of its own.
  records::SessionIndexItem task(const std::string& id, const std::string& branch,
                                 std::optional<std::string> parent) {
    const std::string folder = *git::worktree_path(repos().project, id);
    git_in(repos().project, {"worktree", "add", "-q", "-b", branch, folder});
    auto item = session(id, records::ApprovalPolicy::Auto, std::move(parent), folder);
    item.worktree_name = id;
    item.branch = branch;
    return add(item);
  }
  Json merge(const Json& args) {
    auto answer = nolm::testing::dispatch_json("merge_pr", args, sink());
    Json text = Json::parse(answer.text);
    return answer.ok ? text : Json{{"error", text}};
  }
  size_t merged_events(const analytics::UsageCapture& usage) {
    size_t n = 0;
    for (const auto& e : usage.events())
      n += e.name == "feature_used" && e.properties == R"({"feature":"pr_merged"})";
    return n;
  }

  // gh was asked for the head `views` times in all, the background settles
  // included, and no gh of theirs still runs.
  bool settles_done(size_t views) {
    return eventually([&] {
      size_t seen = 0;
      for (const Json& r : gh_.runs())
        seen += r[1] == "view" && r[4] == "headRefName,isCrossRepository";
      return seen >= views && !gh_running();
    });
  }
  static bool gh_running() {
    for (const auto& p : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(p.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      auto close = line.rfind(')');
      auto open = line.find('(');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      long parent = 0;
      rest >> state >> parent;
      if (parent == ::getpid() && line.substr(open + 1, close - open - 1) == "gh" && state != 'Z')
        return true;
    }
    return false;
  }

  nolm::testing::FakeGithub host_;
  nolm::testing::GhAtFakeHost gh_;
  nolm::testing::ScopedEnv user_home_;
};

TEST_F(MergePrTest, EveryBotTaskOnTheHeadHearsOfTheMergeAndTheNamedOneIsSettled) {
  const std::string bot = add_bot("b1", "Ada");
  add_session("chat", records::ApprovalPolicy::Auto, std::nullopt, bot);
  task("t1", "feat", "chat");
  task("t2", "other", "chat");
  // Its worktree gone, it is judged by the branch it recorded.
  task("t3", "feat-old", "chat");
  change_entry("t3", [](records::SessionIndexItem& e) {
    e.worktree_removed = true;
    e.branch = "feat";
  });
  task("t4", "feat-plain", std::nullopt);
  change_entry("t4", [](records::SessionIndexItem& e) {  // on the head, but no bot's
    e.worktree_removed = true;
    e.branch = "feat";
  });
  const std::string t5_folder = task("t5", "fix", "chat").cwd;
  Json fork = pull(8, "fix", {{"isCrossRepository", true}});
  prs(Json::array({pull(5, "feat"), pull(6, "fix"), pull(7, "fix"), fork}));

  analytics::UsageCapture usage;
  EXPECT_EQ(merge({{"cwd", project()}, {"number", 5}, {"method", "squash"}}), false);
  EXPECT_EQ(gh_.runs().front(), Json::parse(R"(["pr","merge","5","--squash"])"));
  const auto told = bots::take_since_last_turn(bot);
  ASSERT_TRUE(told);
  EXPECT_NE(told->find("(t1): the user merged its PR #5"), std::string::npos) << *told;
  EXPECT_NE(told->find("(t3): the user merged its PR #5"), std::string::npos) << *told;
  EXPECT_EQ(told->find("(t2)"), std::string::npos) << *told;
  EXPECT_EQ(told->find("(t4)"), std::string::npos) << *told;

  // The settle session is also on the location: told once, then settled.
  EXPECT_EQ(
      merge({{"cwd", project() + "/"}, {"number", 6}, {"method", "rebase"}, {"settle", "t5"}}),
      true);
  const auto once = bots::take_since_last_turn(bot);
  ASSERT_TRUE(once);
  const std::string note = "(t5): the user merged its PR #6";
  EXPECT_NE(once->find(note), std::string::npos) << *once;
  EXPECT_EQ(once->find(note, once->find(note) + 1), std::string::npos) << *once;
  EXPECT_TRUE(eventually([&] {
    return entry("t5").archived && entry("t5").worktree_removed &&
           !std::filesystem::exists(t5_folder);
  }));
  // The settle's line is noted after the worktree is gone: wait for it too.
  std::optional<std::string> settled;
  EXPECT_TRUE(eventually([&] {
    settled = bots::take_since_last_turn(bot);
    return settled.has_value();
  }));
  ASSERT_TRUE(settled);
  EXPECT_NE(settled->find("(t5): the user settled it"), std::string::npos) << *settled;

  // A fork's pull request: no note, no settling, still true; an unknown
  // settle id starts a settling that finds nothing.
  EXPECT_EQ(merge({{"cwd", project()}, {"number", 8}, {"method", "merge"}, {"settle", "t2"}}),
            true);
  EXPECT_EQ(merge(Json::array({project(), 7, "merge", "nobody"})), true);
  EXPECT_TRUE(settles_done(7));  // each merge's own view, and three settles'
  EXPECT_EQ(bots::take_since_last_turn(bot), std::nullopt);
  EXPECT_FALSE(entry("t2").archived);
  EXPECT_EQ(host_.merge_methods(),
            (std::vector<std::string>{"SQUASH", "REBASE", "MERGE", "MERGE"}));
  EXPECT_EQ(merged_events(usage), 4u);
}

TEST_F(MergePrTest, AReferenceRunsInTheHomeFolderWithItsRepository) {
  prs(Json::array({pull(5, "feat")}));
  EXPECT_EQ(merge({{"cwd", "github:acme/app"}, {"number", 5}, {"method", "merge"}}), false);
  EXPECT_EQ(gh_.runs().front(), Json::parse(R"(["pr","merge","5","--merge","--repo","acme/app"])"));
}

TEST_F(MergePrTest, EachRefusalIsGhsOwnTextAndNothingFollowsIt) {
  const std::string bot = add_bot("b1", "Ada");
  add_session("chat", records::ApprovalPolicy::Auto, std::nullopt, bot);
  task("t1", "feat", "chat");
  analytics::UsageCapture usage;
  for (const auto& c : nolm::testing::merge_refusals("hub")) {
    SCOPED_TRACE(c.what);
    prs(Json::array({pull(5, "feat", c.script)}));
    EXPECT_EQ(merge({{"cwd", project()}, {"number", 5}, {"method", "squash"}, {"settle", "t1"}}),
              (Json{{"error", c.shown}}));
  }
  // A signed-out or rejected gh is answered in gh's own words too.
  prs(Json::array({pull(5, "feat")}));
  {
    nolm::testing::ScopedEnv wrong("GH_ENTERPRISE_TOKEN", "wrong");
    EXPECT_EQ(merge({{"cwd", project()}, {"number", 5}, {"method", "merge"}}),
              (Json{{"error",
                     "non-200 OK status code: 401 Unauthorized body: "
                     "\"{\\\"message\\\": \\\"Bad credentials\\\", \\\"documentation_url\\\": "
                     "\\\"https://docs.github.com/rest\\\"}\""}}));
  }
  {
    nolm::testing::ScopedEnv no_host("GH_HOST", nullptr), no_token("GH_ENTERPRISE_TOKEN", nullptr);
    const std::pair<const char*, const char*> cases[] = {
        {nullptr,
         "To get started with GitHub CLI, please run:  gh auth login\nAlternatively, populate "
         "the GH_TOKEN environment variable with a GitHub API authentication token."},
        {"true", "gh: To use GitHub CLI in automation, set the GH_TOKEN environment variable."},
    };
    for (const auto& [ci, shown] : cases) {
      SCOPED_TRACE(ci ? "CI=true" : "CI unset");
      nolm::testing::ScopedEnv automation("CI", ci);
      EXPECT_EQ(merge({{"cwd", "github:acme/app"}, {"number", 5}, {"method", "merge"}}),
                (Json{{"error", shown}}));
    }
  }
  EXPECT_EQ(merge({{"cwd", (home() / "gone").string()}, {"number", 5}, {"method", "merge"}}),
            (Json{{"error", (home() / "gone").string() + " no longer exists."}}));
  {
    // Nothing but an empty folder on PATH: no gh, and no shell to find one;
    // nor a system-wide one, which a developer's machine may have.
    nolm::testing::ScopedEnv bare("PATH", (home() / "user").c_str());
    nolm::testing::ScopedEnv no_system("NOLM_SYSTEM_PROGRAMS", (home() / "user").c_str());
    harness::forget_gh();
    EXPECT_EQ(merge({{"cwd", project()}, {"number", 5}, {"method", "merge"}}),
              (Json{{"error", "GitHub CLI (gh) not found."}}));
  }
  harness::forget_gh();
  EXPECT_EQ(merged_events(usage), 0u);
  EXPECT_EQ(bots::take_since_last_turn(bot), std::nullopt);
  EXPECT_FALSE(entry("t1").archived);
  EXPECT_EQ(host_.state()["repos"]["acme/app"]["prs"][0]["state"], "OPEN");

  // gh failed after GitHub merged it: the merge counts.
  prs(Json::array(
      {pull(5, "feat", {{"mergeError", "Something went wrong"}, {"mergesAnyway", true}})}));
  EXPECT_EQ(merge({{"cwd", project()}, {"number", 5}, {"method", "merge"}}), false);
  EXPECT_EQ(merged_events(usage), 1u);
  const auto told = bots::take_since_last_turn(bot);
  ASSERT_TRUE(told);
  EXPECT_NE(told->find("(t1): the user merged its PR #5"), std::string::npos);
}

// The merge and its two views wait for gh however long it takes.
TEST_F(MergePrTest, GhIsWaitedForWithoutATimeLimit) {
  const std::string bot = add_bot("b1", "Ada");
  add_session("chat", records::ApprovalPolicy::Auto, std::nullopt, bot);
  task("t1", "feat", "chat");
  prs(Json::array(
      {pull(5, "feat", {{"mergeError", "Something went wrong"}, {"mergesAnyway", true}})}));
  const Json answer = merge({{"cwd", project()}, {"number", 5}, {"method", "merge"}});
  EXPECT_EQ(answer, false);
  const auto told = bots::take_since_last_turn(bot);
  ASSERT_TRUE(told);
  EXPECT_NE(told->find("(t1): the user merged its PR #5"), std::string::npos);
}

}  // namespace
}  // namespace nolm::orchestration
