// Merge cards with real sessions of the fake Claude Code, a real clone, and
// Debian's gh against the fake GitHub host: the explicit request's checks and
// card, the branch it looks for, and the automatic card posted once per pull
// request.

#include "orchestration/merge_card.h"

#include <gtest/gtest.h>

#include "harness/binpath.h"
#include "live_sessions_support.h"
#include "orchestration/messages.h"
#include "orchestration/request_handler.h"
#include "support/fake_github.h"
#include "support/temp_dir.h"

namespace nolm::orchestration {
namespace {

using nlohmann::json;
using testing::git_in;
using testing::read_file;
using testing::run;
using testing::write_file;

// A pull request of the fake host, created in the order of its number.
json pr(uint64_t number, std::string head, std::string state = "OPEN") {
  char at[32];
  std::snprintf(at, sizeof at, "2026-01-01T00:00:%02lluZ", static_cast<unsigned long long>(number));
  return {{"number", number},
          {"state", std::move(state)},
          {"headRefName", std::move(head)},
          {"isDraft", false},
          {"title", "PR " + std::to_string(number)},
          {"createdAt", at}};
}

std::string pr_url(uint64_t number) {
  return "https://ghe.test/acme/app/pull/" + std::to_string(number);
}

class MergeCardTest : public testing::LiveSessionsTest {
 protected:
  MergeCardTest() : host_(home() / "github-host"), gh_(host_, home()) {
    // The project's repository on the fake host, beside its local origin.
    git_in(repos().project, {"remote", "add", "hub", "https://ghe.test/acme/app.git"});
    harness::forget_gh();
  }
  ~MergeCardTest() override {
    harness::forget_gh();
    for (const std::string& c : host_.connects()) EXPECT_EQ(c, "ghe.test:443");
  }

  void prs(const json& list) {
    json state = host_.state();
    state["repos"]["acme/app"] = {{"prs", list}};
    host_.set_state(state);
  }
  void answer_branch_with(json answer) {
    json state = host_.state();
    state["answers"] = {{"branch", std::move(answer)}};
    host_.set_state(state);
  }
  // The argument lists gh was run with, each joined by spaces.
  std::string gh_log() {
    std::string out;
    for (const json& args : gh_.runs()) {
      for (const json& a : args) out += a.get<std::string>() + " ";
      out += "\n";
    }
    return out;
  }
  void forget_gh_runs() { std::filesystem::remove(home() / "gh-args.jsonl"); }
  std::vector<records::MergeCard> cards(const std::string& id) {
    std::vector<records::MergeCard> out;
    if (!std::filesystem::exists(log_of(id))) return out;
    for (const auto& event : logged(id)) {
      if (const auto* card = std::get_if<records::MergeCard>(&event.payload)) out.push_back(*card);
    }
    return out;
  }
  // A session whose stored status has caught up with its ended turn.
  records::SessionIndexItem idle_session(const std::string& id, std::string folder = "",
                                         std::optional<std::string> parent = std::nullopt) {
    new_session(id, std::move(folder), std::move(parent));
    EXPECT_TRUE(eventually([&] { return entry(id).status != records::SessionStatus::InProgress; }));
    return entry(id);
  }
  Result<protocol::response::MergeCard> post(const std::string& to, const std::string& task) {
    return run(post_merge_card(to, task, sink()));
  }
  Result<std::optional<std::string>> auto_card(const std::string& to, const std::string& task,
                                               uint64_t number, const std::string& url) {
    return run(auto_merge_card(to, task, number, url, "main", sink()));
  }

 private:
  nolm::testing::FakeGithub host_;
  nolm::testing::GhAtFakeHost gh_;
};

TEST_F(MergeCardTest, TheTasksOpenPullRequestGoesUpInTheReceivingSession) {
  idle_session("recv");
  const auto task = idle_session("task");
  prs(json::array({pr(3, "main", "MERGED"), pr(11, "main"), pr(12, "main"), pr(14, "other")}));
  auto context = ctx();
  protocol::Request request = protocol::MergeCard{"recv", "task"};
  auto answer = run(handle_cli_request(context, request));
  const auto card = answer_as<protocol::response::MergeCard>(answer);
  EXPECT_EQ(card.number, 12u);
  EXPECT_EQ(card.url, pr_url(12));
  EXPECT_EQ(card.title, task.title);

  auto posted = cards("recv");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], (records::MergeCard{.task_id = "task",
                                           .title = task.title,
                                           .project_path = project(),
                                           .branch = "main",
                                           .number = 12,
                                           .url = pr_url(12)}));
  EXPECT_EQ(read_file(log_of("recv")).find("\"machine\""), std::string::npos);
  EXPECT_NE(gh_log().find("api graphql -f owner=acme -f repo=app -f query="), std::string::npos)
      << gh_log();
  EXPECT_NE(gh_log().find(" -f branch=main \n"), std::string::npos) << gh_log();

  // Asked again, a second card goes up: only the automatic path avoids that.
  ASSERT_TRUE(post("recv", "task"));
  EXPECT_EQ(cards("recv").size(), 2u);
}

TEST_F(MergeCardTest, RefusalsBeforeAnyCardIsPosted) {
  idle_session("recv");
  idle_session("task");
  prs(json::array({pr(5, "main", "MERGED"), pr(6, "main", "CLOSED")}));
  struct Case {
    std::string to, task, error;
  } cases[] = {
      {"nobody", "task", "no session nobody"},
      {"recv", "ghost", "no session ghost"},
      {"recv", "task", "no open pull request on main; open one first"},
  };
  for (const auto& c : cases) {
    auto refused = post(c.to, c.task);
    ASSERT_FALSE(refused) << c.to;
    EXPECT_EQ(refused.error(), c.error);
  }

  // A task whose entry says it works is refused before git or gh run.
  forget_gh_runs();
  change_entry("task", [](records::SessionIndexItem& e) {
    e.status = records::SessionStatus::InProgress;
    e.title = "Fix login";
  });
  auto working = post("recv", "task");
  ASSERT_FALSE(working);
  EXPECT_EQ(working.error(),
            "\"Fix login\" is still working; its card goes up on its own once its turn ends and "
            "the PR is ready");
  EXPECT_EQ(gh_log(), "");

  change_entry("task", [](records::SessionIndexItem& e) {
    e.status = records::SessionStatus::Idle;
    e.worktree_removed = true;
    e.branch.reset();
  });
  auto branchless = post("recv", "task");
  ASSERT_FALSE(branchless);
  EXPECT_EQ(branchless.error(), "session task has no branch");

  change_entry("task", [](records::SessionIndexItem& e) { e.branch = "main"; });
  {
    // A token GitHub refuses.
    nolm::testing::ScopedEnv wrong("GH_ENTERPRISE_TOKEN", "wrong");
    EXPECT_EQ(post("recv", "task").error(), "could not read pull requests: NotAuthenticated");
  }
  {
    // gh pointed at github.com, signed out there, in a folder whose
    // remotes are all on another host.
    nolm::testing::ScopedEnv elsewhere("GH_HOST", nullptr);
    nolm::testing::ScopedEnv no_token("GH_ENTERPRISE_TOKEN", nullptr);
    EXPECT_EQ(post("recv", "task").error(), "could not read pull requests: NoRemote");
  }
  answer_branch_with(json{{"errors", json::array({{{"message", "boom \"x\""}}})}});
  EXPECT_EQ(post("recv", "task").error(),
            R"(could not read pull requests: Other("gh: boom \"x\""))");
  EXPECT_TRUE(cards("recv").empty());
}

TEST_F(MergeCardTest, TheBranchComesFromTheFolderThenTheWorktreeThenTheEntry) {
  idle_session("recv");
  idle_session("task");
  // A detached worktree of the task: its name gives the branch, not the
  // recorded one.
  const auto detached = home() / "wt-detached";
  git_in(repos().project, {"worktree", "add", "-q", "--detach", detached.string()});
  change_entry("task", [&](records::SessionIndexItem& e) {
    e.cwd = detached.string();
    e.worktree_name = "w1";
    e.branch = "recorded";
  });
  prs(json::array({pr(7, "recorded"), pr(8, "worktree-w1")}));
  auto card = post("recv", "task");
  ASSERT_TRUE(card) << card.error();
  EXPECT_EQ(card->number, 8u);
  EXPECT_EQ(cards("recv").back().branch, "worktree-w1");

  // With its worktree removed, git is never asked, even in a folder on a branch.
  git_in(repos().project, {"checkout", "-q", "-b", "feature"});
  change_entry("task", [&](records::SessionIndexItem& e) {
    e.cwd = project();
    e.worktree_removed = true;
    e.worktree_name.reset();
  });
  prs(json::array({pr(9, "feature"), pr(7, "recorded")}));
  card = post("recv", "task");
  ASSERT_TRUE(card) << card.error();
  EXPECT_EQ(card->number, 7u);

  // On a branch, the folder's branch wins.
  change_entry("task", [](records::SessionIndexItem& e) { e.worktree_removed = false; });
  card = post("recv", "task");
  ASSERT_TRUE(card) << card.error();
  EXPECT_EQ(card->number, 9u);
}

TEST_F(MergeCardTest, ALiveTurnIsRefusedAtTheLastCheck) {
  idle_session("recv");
  idle_session("task");
  prs(json::array({pr(12, "main")}));
  ASSERT_TRUE(run(send_session_message("task", "hang", std::nullopt, std::nullopt, sink())));
  ASSERT_TRUE(eventually([&] { return run(engine::is_turn_running("task")); }));
  // The stored status lags behind the live turn.
  change_entry("task",
               [](records::SessionIndexItem& e) { e.status = records::SessionStatus::Idle; });
  auto refused = post("recv", "task");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("is still working"), std::string::npos) << refused.error();
  EXPECT_NE(gh_log().find("api graphql"), std::string::npos) << "refused after the lookups";
  EXPECT_TRUE(cards("recv").empty());
  EXPECT_EQ(run(auto_merge_card("recv", "task", 12, "https://github.com/acme/app/pull/12", "main",
                                sink())),
            Result<std::optional<std::string>>(std::nullopt));
}

TEST_F(MergeCardTest, TheAutomaticCardGoesUpOncePerAddress) {
  idle_session("recv");
  idle_session("task");
  const std::string url = "https://github.com/acme/app/pull/12";
  for (int i = 0; i < 3; ++i) {
    auto posted = auto_card("recv", "task", 12, url);
    ASSERT_TRUE(posted) << posted.error();
    EXPECT_EQ(*posted, std::optional<std::string>("recv"));
  }
  ASSERT_EQ(cards("recv").size(), 1u);
  EXPECT_EQ(cards("recv")[0].branch, "main");
  // The same pull request written another way is another card.
  ASSERT_TRUE(auto_card("recv", "task", 12, "https://github.com/ACME/app/pull/12"));
  EXPECT_EQ(cards("recv").size(), 2u);
  EXPECT_EQ(gh_log(), "") << "the given pull request is trusted";
}

TEST_F(MergeCardTest, TheAutomaticCardFindsTheSessionThatStandsForTheReceiver) {
  const std::string folder = add_bot("b1", "Ada");
  idle_session("chat-old", folder);
  idle_session("chat-new", folder);
  change_entry("chat-new",
               [](records::SessionIndexItem& e) { e.created = "2030-02-01T00:00:00.000Z"; });
  idle_session("task", "", "chat-old");
  const std::string url = "https://github.com/acme/app/pull/4";

  // A bot's older chat stands for all its chats: the newest receives.
  auto posted = auto_card("chat-old", "task", 4, url);
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_EQ(*posted, std::optional<std::string>("chat-new"));
  EXPECT_EQ(cards("chat-new").size(), 1u);
  EXPECT_TRUE(cards("chat-old").empty());

  // A card in any of the chats counts.
  change_entry("chat-new",
               [](records::SessionIndexItem& e) { e.created = "2020-01-01T00:00:00.000Z"; });
  posted = auto_card("chat-new", "task", 4, url);
  ASSERT_TRUE(posted);
  EXPECT_EQ(*posted, std::optional<std::string>("chat-old"));
  EXPECT_TRUE(cards("chat-old").empty()) << "no second card";

  // An archived chat below a live one stands for that one's bot.
  idle_session("chat-archived", "", "chat-old");
  change_entry("chat-archived", [&](records::SessionIndexItem& e) {
    e.cwd = folder;
    e.archived = true;
    e.created = "2019-01-01T00:00:00.000Z";
  });
  posted = auto_card("chat-archived", "task", 5, "https://github.com/acme/app/pull/5");
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_EQ(*posted, std::optional<std::string>("chat-old")) << "the newest of the bot's chats";
  EXPECT_EQ(cards("chat-old").size(), 1u);

  // A deleted receiver: the session that adopted the task receives.
  idle_session("adopter");
  change_entry("task", [](records::SessionIndexItem& e) { e.adopted_by = "adopter"; });
  posted = auto_card("deleted", "task", 6, "https://github.com/acme/app/pull/6");
  ASSERT_TRUE(posted);
  EXPECT_EQ(*posted, std::optional<std::string>("adopter"));
  EXPECT_EQ(cards("adopter").size(), 1u);
}

TEST_F(MergeCardTest, NothingIsPostedForAnArchivedReceiverOrTaskOrABusyTask) {
  idle_session("recv");
  idle_session("task");
  idle_session("gone");
  change_entry("gone", [](records::SessionIndexItem& e) { e.archived = true; });
  using Null = Result<std::optional<std::string>>;
  EXPECT_EQ(auto_card("gone", "task", 1, "u1"), Null(std::nullopt));
  EXPECT_EQ(auto_card("nobody", "task", 1, "u1"), Null(std::nullopt));
  EXPECT_EQ(auto_card("recv", "ghost", 1, "u1"), Null(std::nullopt));
  change_entry("task", [](records::SessionIndexItem& e) { e.archived = true; });
  EXPECT_EQ(auto_card("recv", "task", 1, "u1"), Null(std::nullopt));
  change_entry("task", [](records::SessionIndexItem& e) {
    e.archived = false;
    e.status = records::SessionStatus::InProgress;
  });
  EXPECT_EQ(auto_card("recv", "task", 1, "u1"), Null(std::nullopt));
  EXPECT_TRUE(cards("recv").empty());
  EXPECT_TRUE(cards("gone").empty());

  // A candidate whose log cannot be read fails the command.
  std::filesystem::remove(log_of("recv"));
  std::filesystem::create_directories(log_of("recv"));
  auto failed = auto_card("recv", "task", 1, "u1");
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace nolm::orchestration
