// Merging a task's pull request over the WebSocket link of the real
// nolm-serve, with the fake Claude Code as the bot's agent and Debian's gh
// against the fake GitHub host: the bot tasks the test wrote into the index
// (worktrees on branches under a bot's chat) hear of the merge at the bot's
// next turn, the named task is settled, and every refusal reads as GitHub's
// sentence. The other pull-request commands answer over the same link.
#include "pull_requests_link.h"

#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "git/worktrees.h"
#include "json/codec.h"
#include "records/session_index_item.h"
#include "support/eventually.h"
#include "support/source_paths.h"

namespace nolm::server {
namespace {

// gh's refusal when the host rejects its token, answered as gh wrote it.
const std::string kRejectedToken =
    "HTTP 401: Bad credentials (https://ghe.test/api/graphql)\nTry authenticating with:  gh auth "
    "login";

using nolm::testing::eventually;
using nolm::testing::git_in;
using nolm::testing::read_file;
using nolm::testing::write_file;

Json pull(int number, const std::string& head, Json extra = Json::object()) {
  Json p = {{"number", number}, {"state", "OPEN"}, {"headRefName", head}, {"title", "t"}};
  p.update(extra);
  return p;
}

class MergeOverTheLink : public PullRequestsOverTheLink {
 protected:
  void SetUp() override {
    project_ = checkout("acme/app");
    nolm::testing::commit_file(project_, "README", "app\n");
    bot_ = (scratch_ / "home" / "bots" / "b1").string();
    fs::create_directories(bot_);
    write_file(scratch_ / "home" / "bots" / ".nolm-bot-made", "");
    write_file(scratch_ / "home" / "bots.json",
               Json::array({{{"id", "b1"},
                             {"name", "Ada"},
                             {"path", bot_},
                             {"created", "2026-01-02T03:04:05+00:00"}}})
                   .dump());
    std::vector<records::SessionIndexItem> index = {entry("chat", bot_, std::nullopt, "")};
    index.push_back(task("t1", "feat"));
    index.push_back(task("t2", "other"));
    auto removed = task("t3", "feat-old");
    removed.worktree_removed = true;
    removed.branch = "feat";
    index.push_back(removed);
    index.push_back(task("t5", "fix"));
    fs::create_directories(scratch_ / "home" / "sessions");
    write_file(scratch_ / "home" / "sessions" / "index.json", json::to_string(index));
    extra_env_["PATH"] = std::string(NOLM_SOURCE_DIR) +
                         "/tests/peers/fake_claude:" + std::string(NOLM_SOURCE_DIR) +
                         "/tests/peers/fake_github:" + std::getenv("PATH") + ":/usr/bin";
    PullRequestsOverTheLink::SetUp();
  }

  records::SessionIndexItem entry(const std::string& id, const std::string& cwd,
                                  std::optional<std::string> parent, const std::string& branch) {
    records::SessionIndexItem e;
    e.session_id = id;
    e.cwd = cwd;
    e.project_path = parent ? project_ : cwd;
    e.title = "task " + id;
    e.parent_session_id = std::move(parent);
    if (!branch.empty()) e.branch = branch;
    e.model = "opus";
    e.created = e.modified = "2026-01-02T03:04:05.678Z";
    return e;
  }
  records::SessionIndexItem task(const std::string& id, const std::string& branch) {
    const std::string folder = *git::worktree_path(project_, id);
    git_in(project_, {"worktree", "add", "-q", "-b", branch, folder});
    auto e = entry(id, folder, "chat", branch);
    e.worktree_name = id;
    return e;
  }
  void prs(Json list) { add_repo("acme/app", std::move(list)); }
  std::optional<records::SessionIndexItem> indexed(const std::string& id) {
    auto list = json::from_str<std::vector<records::SessionIndexItem>>(
        read_file(scratch_ / "home" / "sessions" / "index.json"));
    if (!list) return std::nullopt;
    for (auto& e : *list)
      if (e.session_id == id) return e;
    return std::nullopt;
  }
  Json merge(Json args) {
    Json answer = one("merge_pr", args);
    return answer.contains("ok") ? answer["ok"] : Json{{"err", answer["err"]}};
  }
  // What the bot's chat was told from the end of the last call through its
  // next turn: turns that something else started in between (a stall
  // nudge) count too, as news may have gone out in them.
  std::string next_turn_of_bot() {
    const fs::path log = scratch_ / "home" / "sessions" / "chat.jsonl";
    if (!heard_upto_) heard_upto_ = read_file(log).size();
    const size_t before = *heard_upto_;
    Json sent = one("send_msg", {{"sessionId", "chat"},
                                 {"prompt", "next " + std::to_string(++turns_)},
                                 {"attachmentPaths", Json::array()},
                                 {"harness", "claude_code"},
                                 {"model", "opus"},
                                 {"permissionMode", "auto"},
                                 {"fast", false},
                                 {"cwd", bot_},
                                 {"useWorktree", false},
                                 {"isNewSession", false}});
    EXPECT_TRUE(sent.contains("ok")) << sent.dump() << server_->stderr_text();
    std::string text;
    EXPECT_TRUE(eventually(
        [&] {
          const std::string whole = read_file(log);
          text = whole.substr(before);
          heard_upto_ = whole.size();
          return text.find("\"next " + std::to_string(turns_)) != std::string::npos &&
                 text.rfind("turn_completed") > text.find("\"next " + std::to_string(turns_));
        },
        std::chrono::seconds(30)))
        << text;
    // The agent's echo of what it was given.
    std::string echoed;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      Json event = Json::parse(line, nullptr, false);
      if (event.is_object() && event["payload"].value("type", "") == "assistant_text")
        echoed += event["payload"].value("text", "") + "\n";
    }
    return echoed;
  }

  std::string project_;
  std::string bot_;
  int turns_ = 0;
  std::optional<size_t> heard_upto_;
};

TEST_F(MergeOverTheLink, TheBotsOfTheTasksOnTheHeadHearAndTheNamedTaskIsSettled) {
  prs(Json::array({pull(5, "feat"), pull(6, "fix"), pull(7, "fix"),
                   pull(8, "fix", {{"isCrossRepository", true}})}));
  EXPECT_EQ(merge({{"cwd", project_}, {"number", 5}, {"method", "merge"}}), false);
  std::string told = next_turn_of_bot();
  EXPECT_NE(told.find("(t1): the user merged its PR #5"), std::string::npos) << told;
  EXPECT_NE(told.find("(t3): the user merged its PR #5"), std::string::npos) << told;
  EXPECT_EQ(told.find("(t2)"), std::string::npos) << told;

  // The settle session is on the location too: settled, which its bot
  // hears once (that news takes the place of the merge's).
  EXPECT_EQ(merge({{"cwd", project_}, {"number", 6}, {"method", "squash"}, {"settle", "t5"}}),
            true);
  ASSERT_TRUE(eventually(
      [&] {
        auto t5 = indexed("t5");
        return t5 && t5->archived && t5->worktree_removed;
      },
      std::chrono::seconds(30)))
      << server_->stderr_text();
  EXPECT_FALSE(fs::exists(*git::worktree_path(project_, "t5")));
  // The settling is noted once: alone, when the bot took the merge's news
  // in an earlier turn, or joined to it when both wait for the same turn
  // (the settling runs in the background, so either can come first).
  told.clear();
  for (int i = 0; i < 4 && told.find("settled it.") == std::string::npos; ++i)
    told += next_turn_of_bot();
  const std::string alone = "(t5): the user settled it.";
  const std::string joined = "(t5): the user merged its PR #6, then settled it.";
  const auto at = told.find("settled it.");
  ASSERT_NE(at, std::string::npos) << told;
  EXPECT_TRUE(told.find(alone) != std::string::npos || told.find(joined) != std::string::npos)
      << told;
  EXPECT_EQ(told.find("settled it.", at + 1), std::string::npos) << told;

  // A fork's: true, no note, no settling; an unknown settle id: true.
  EXPECT_EQ(merge({{"cwd", project_}, {"number", 8}, {"method", "rebase"}, {"settle", "t2"}}),
            true);
  EXPECT_EQ(merge(Json::array({"github:acme/app", 7, "rebase", "nobody"})), true);
  told = next_turn_of_bot();
  EXPECT_EQ(told.find("merged its PR"), std::string::npos) << told;
  EXPECT_FALSE(indexed("t2")->archived);
  EXPECT_EQ(host_.merge_methods(),
            (std::vector<std::string>{"MERGE", "SQUASH", "REBASE", "REBASE"}));

  // Four arguments in order, then the reference's repository.
  std::vector<Json> merges;
  for (const Json& r : gh_runs())
    if (r[1] == "merge") merges.push_back(r);
  ASSERT_EQ(merges.size(), 4u);
  EXPECT_EQ(merges[0], Json::parse(R"(["pr","merge","5","--merge"])"));
  EXPECT_EQ(merges[1], Json::parse(R"(["pr","merge","6","--squash"])"));
  EXPECT_EQ(merges[3], Json::parse(R"(["pr","merge","7","--rebase","--repo","acme/app"])"));
}

TEST_F(MergeOverTheLink, EachRefusalReadsAsGhWroteIt) {
  for (const auto& c : nolm::testing::merge_refusals("origin")) {
    SCOPED_TRACE(c.what);
    prs(Json::array({pull(5, "feat", c.script)}));
    EXPECT_EQ(merge({{"cwd", project_}, {"number", 5}, {"method", "merge"}, {"settle", "t1"}}),
              (Json{{"err", c.shown}}));
  }
  set("token", "another");
  EXPECT_EQ(merge({{"cwd", "github:acme/app"}, {"number", 5}, {"method", "merge"}}),
            (Json{{"err", kRejectedToken}}));
  set("token", nolm::testing::kFakeGithubToken);
  EXPECT_EQ(
      merge({{"cwd", project_}, {"number", 5}, {"method", "fast"}})["err"].get<std::string>().rfind(
          "invalid arguments to merge_pr: ", 0),
      0u);
  // None of them told a bot, settled a task or merged.
  EXPECT_EQ(next_turn_of_bot().find("merged its PR"), std::string::npos);
  EXPECT_FALSE(indexed("t1")->archived);
  EXPECT_EQ(host_.state()["repos"]["acme/app"]["prs"][0]["state"], "OPEN");
}

TEST_F(MergeOverTheLink, DetailDeletionReadyReopenAndAccess) {
  Json five = pull(5, "feature/a#1", {{"state", "MERGED"}, {"body", "b"}});
  five["labels"] = Json::array({{{"name", "bug"}, {"color", "d73a4a"}}});
  prs(Json::array({five, pull(6, "../../../x", {{"state", "MERGED"}}),
                   pull(7, "d", {{"isDraft", true}}), pull(8, "c", {{"state", "CLOSED"}})}));
  auto answers = calls({{"pr_detail", {{"cwd", project_}, {"number", 5}}},
                        {"delete_branch", {{"cwd", project_}, {"number", 5}}},
                        {"delete_branch", {{"cwd", "github:acme/app"}, {"number", 6}}},
                        {"mark_pr_ready", {{"cwd", "github:acme/app"}, {"number", 7}}},
                        {"reopen_pr", Json::array({"github:acme/app", 8})},
                        {"merge_access", {{"cwd", "github:acme/app"}}},
                        {"recheck_gh", nullptr},
                        {"pr_detail", {{"cwd", project_}, {"number", -1}}}});
  ASSERT_EQ(answers.size(), 8u) << server_->stderr_text();
  EXPECT_EQ(answers[1]["ok"]["labels"], Json::parse(R"([{"name":"bug","color":"#d73a4a"}])"));
  EXPECT_EQ(answers[2]["ok"], nullptr) << answers[2].dump();
  EXPECT_EQ(answers[3]["err"], "../../../x is not a branch name");
  EXPECT_EQ(answers[4]["ok"], nullptr) << answers[4].dump();
  EXPECT_EQ(answers[5]["ok"], nullptr) << answers[5].dump();
  EXPECT_EQ(answers[6]["ok"], Json::parse(R"({"login":"ann","canMerge":true})"));
  EXPECT_EQ(answers[7]["ok"], true);
  EXPECT_TRUE(answers[8]["err"].get<std::string>().starts_with("invalid arguments to pr_detail: "))
      << answers[8].dump();
  EXPECT_EQ(host_.paths("DELETE"),
            (std::vector<std::string>{"/api/v3/repos/acme/app/git/refs/heads/feature/a%231"}));
}

// gh signed in nowhere, with and without CI set: gh's own refusal differs,
// the user reads it as gh wrote it, and nothing merges.
class MergeSignedOut : public PullRequestsOverTheLink,
                       public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    extra_env_ = {{"GH_HOST", std::nullopt}, {"GH_ENTERPRISE_TOKEN", std::nullopt}};
    if (GetParam()) extra_env_["CI"] = GetParam();
    PullRequestsOverTheLink::SetUp();
  }
};

TEST_P(MergeSignedOut, ReadsAsGhsOwnRefusal) {
  add_repo("acme/app", Json::array({{{"number", 5}, {"state", "OPEN"}, {"headRefName", "feat"}}}));
  Json answer = one("merge_pr", {{"cwd", "github:acme/app"}, {"number", 5}, {"method", "merge"}});
  const std::string shown =
      GetParam() ? "gh: To use GitHub CLI in automation, set the GH_TOKEN environment variable."
                 : "To get started with GitHub CLI, please run:  gh auth login\nAlternatively, "
                   "populate the GH_TOKEN environment variable with a GitHub API authentication "
                   "token.";
  EXPECT_EQ(answer, (Json{{"id", answer["id"]}, {"err", shown}})) << server_->stderr_text();
  EXPECT_EQ(host_.state()["repos"]["acme/app"]["prs"][0]["state"], "OPEN");
  EXPECT_TRUE(host_.mutations({"PullRequestMerge"}).empty());
}

INSTANTIATE_TEST_SUITE_P(CiSetAndUnset, MergeSignedOut,
                         ::testing::Values(static_cast<const char*>(nullptr), "true"));

}  // namespace
}  // namespace nolm::server
