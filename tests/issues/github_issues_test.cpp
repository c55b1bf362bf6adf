// GitHub issues through Debian's gh 2.23 (behind the logging shim) against
// the fake GitHub host: the exact gh arguments of each listing, the refusal
// of the fields this gh does not know and the linked pull requests through
// the aliased query, viewing, closing and reopening, and the account.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "github/gh/gh_run.h"
#include "harness/binpath.h"
#include "issues/commands.h"
#include "issues/github_issues.h"
#include "json/writer.h"
#include "store/data_dir.h"
#include "support/fake_github.h"
#include "support/git_repo.h"
#include "support/github_issue_lists.h"
#include "support/no_agents.h"
#include "support/temp_dir.h"

namespace nolm::issues {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using nolm::testing::run;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;

const std::string kFields(kIssueListFields);
const std::string kShortFields =
    "number,title,url,state,assignees,author,labels,createdAt,updatedAt,id";

Json raw_issue(int number, const char* state, const char* created) {
  return {{"number", number},      {"title", "issue " + std::to_string(number)},
          {"state", state},        {"createdAt", created},
          {"updatedAt", created},  {"author", "octo"},
          {"assignees", {"octo"}}, {"labels", {"needs triage"}}};
}

class GithubIssues : public ::testing::Test {
 protected:
  GithubIssues() {
    Json five = raw_issue(5, "OPEN", "2026-01-05T00:00:00Z");
    five["body"] = "  it crashes\n\n";
    five["closedBy"] = {12, 7, 12};
    five["issueType"] = "Bug";
    five["comments"] = {
        {{"author", "ann"}, {"body", "me too"}, {"createdAt", "2026-01-05T01:00:00Z"}},
        {{"author", "dependabot[bot]"}, {"body", "bump"}, {"createdAt", "2026-01-05T02:00:00Z"}}};
    Json state = host_.state();
    state["viewer"] = "octo";
    state["users"] = {{"octo", {{"name", "Octo Cat"}}}};
    state["repos"]["o/r"] = {
        {"labels", {{"needs triage", "ededed"}}},
        {"issueTypes", {{{"name", "Bug"}, {"color", "RED"}, {"isEnabled", true}}}},
        {"issues",
         {five, raw_issue(6, "OPEN", "2026-01-06T00:00:00Z"),
          raw_issue(7, "CLOSED", "2026-01-07T00:00:00Z")}}};
    host_.set_state(state);
    store::forget_data_dir_for_tests();
    harness::forget_gh();
    forget_github_caches();
  }
  ~GithubIssues() override {
    for (const std::string& c : host_.connects()) EXPECT_EQ(c, "ghe.test:443");
    store::forget_data_dir_for_tests();
    harness::forget_gh();
    forget_github_caches();
  }

  std::vector<Json> runs() const { return gh_.runs(); }
  static Json list_args(std::vector<std::string> middle, const std::string& fields) {
    Json args = Json::array({"issue", "list", "-R", "o/r"});
    for (auto& m : middle) args.push_back(m);
    args.push_back("--json");
    args.push_back(fields);
    return args;
  }

  TempDir scratch_;
  nolm::testing::FakeGithub host_{scratch_ / "github-host"};
  nolm::testing::GhAtFakeHost gh_{host_, scratch_.path()};
  ScopedEnv home_{"NOLM_HOME", (scratch_ / "home").c_str()};
  // gh keeps answers it may reuse under the temporary folder.
  ScopedEnv tmp_{"TMPDIR", scratch_.path().c_str()};
};

TEST_F(GithubIssues, ListingAsksGhExactlyAndFillsLinkedPullRequests) {
  auto first = run(list_issues({.tracker = IssueTracker::Github, .team_id = "o/r"}, 30));
  ASSERT_TRUE(first) << compact_json(first.error());
  std::vector<std::string> ids;
  for (const auto& i : *first) ids.push_back(i.identifier);
  EXPECT_EQ(ids, (std::vector<std::string>{"o/r#6", "o/r#5"}));
  EXPECT_EQ((*first)[1].pull_requests, (std::vector<uint32_t>{7, 12}));
  EXPECT_EQ((*first)[1].assignee, (IssuePerson{"Octo Cat", "https://ghe.test/octo.png"}));
  EXPECT_EQ((*first)[1].labels, (std::vector<IssueLabel>{{"needs triage", "#ededed"}}));
  const std::vector<std::string> open_mine = {"--limit",    "30",  "--state",  "open",
                                              "--assignee", "@me", "--search", "sort:created-desc"};
  auto seen = runs();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], list_args(open_mine, kFields));
  EXPECT_EQ(seen[1], list_args(open_mine, kShortFields));
  EXPECT_EQ(seen[2], Json({"api", "graphql", "-f", "query=" + linked_prs_query({6, 5}), "-f",
                           "owner=o", "-f", "name=r"}));
  EXPECT_EQ(refused_gh_fields(),
            (std::vector<std::string>{"closedByPullRequestsReferences", "issueType"}));

  // Learnt: each later listing is one run (and the linked pull requests).
  for (const auto& c : nolm::testing::github_list_cases()) {
    SCOPED_TRACE(c.name);
    auto parsed = json::from_json<IssueQuery>(c.query);
    ASSERT_TRUE(parsed) << c.query;
    IssueQuery query = *parsed;
    query.tracker = IssueTracker::Github;
    query.team_id = "o/r";
    const size_t before = runs().size();
    ASSERT_TRUE(run(list_issues(query, c.limit)));
    auto after = runs();
    ASSERT_GT(after.size(), before);
    EXPECT_EQ(after[before], list_args(c.middle, kShortFields));
    for (size_t i = before + 1; i < after.size(); ++i) EXPECT_EQ(after[i][0], "api");
  }
  auto settled = run(list_issues({.tracker = IssueTracker::Github,
                                  .scope = IssueScope::All,
                                  .team_id = "o/r",
                                  .settled = true},
                                 5));
  ASSERT_TRUE(settled);
  ASSERT_EQ(settled->size(), 1u);
  EXPECT_EQ((*settled)[0].state.id, "completed");

  // Re-checking gh forgets what it refused: the next list asks for all again.
  forget_github_caches();
  const size_t before = runs().size();
  ASSERT_TRUE(run(list_issues({.tracker = IssueTracker::Github, .team_id = "o/r"}, 30)));
  EXPECT_EQ(runs()[before], list_args(open_mine, kFields));
}

TEST_F(GithubIssues, ListingFailures) {
  EXPECT_EQ(run(list_issues({.tracker = IssueTracker::Github}, 5)),
            std::unexpected(IssueUnavailable(unavailable::Other{"Pick a repository"})));
  EXPECT_TRUE(runs().empty());

  auto missing = run(list_issues({.tracker = IssueTracker::Github, .team_id = "o/gone"}, 5));
  ASSERT_FALSE(missing);
  ASSERT_TRUE(std::holds_alternative<unavailable::Other>(missing.error()));
  EXPECT_NE(std::get<unavailable::Other>(missing.error()).detail.find("o/gone"), std::string::npos)
      << compact_json(missing.error());

  // A refused token: gh 2.23 advises "gh auth login" after its HTTP 401.
  Json state = host_.state();
  state["token"] = "another";
  host_.set_state(state);
  EXPECT_EQ(run(list_issues({.tracker = IssueTracker::Github, .team_id = "o/r"}, 5)),
            std::unexpected(IssueUnavailable(unavailable::NotConnected{})));
  // No token for the enterprise host: gh sends the request without one and
  // reports the host's refusal, naming neither sign-in phrase, so the text
  // is shown as gh gave it.
  {
    ScopedEnv no_token("GH_ENTERPRISE_TOKEN", nullptr);
    auto refused = run(list_issues({.tracker = IssueTracker::Github, .team_id = "o/r"}, 5));
    ASSERT_FALSE(refused);
    ASSERT_TRUE(std::holds_alternative<unavailable::Other>(refused.error()))
        << compact_json(refused.error());
    EXPECT_NE(std::get<unavailable::Other>(refused.error()).detail.find("401 Unauthorized"),
              std::string::npos)
        << compact_json(refused.error());
  }
  // Signed out of github.com: gh says to run "gh auth login" before it
  // sends anything.
  ScopedEnv signed_out("GH_ENTERPRISE_TOKEN", nullptr);
  ScopedEnv github_com("GH_HOST", nullptr);
  EXPECT_EQ(run(list_issues({.tracker = IssueTracker::Github, .team_id = "o/r"}, 5)),
            std::unexpected(IssueUnavailable(unavailable::NotConnected{})));
}

// Issue commands put no time limit on gh: they wait for it to exit.
TEST_F(GithubIssues, IssueCommandsWaitForGhToExit) {
  auto listed = run(list_issues({.tracker = IssueTracker::Github, .team_id = "o/r"}, 30));
  ASSERT_TRUE(listed) << compact_json(listed.error());
  EXPECT_EQ(listed->size(), 2u);
  auto detail = run(get_issue("o/r#5", std::nullopt));
  ASSERT_TRUE(detail) << compact_json(detail.error());
  EXPECT_EQ(detail->issue.identifier, "o/r#5");
}

TEST_F(GithubIssues, ViewingClosingAndReopening) {
  auto detail = run(get_issue(" o/r#5 ", std::nullopt));
  ASSERT_TRUE(detail) << compact_json(detail.error());
  EXPECT_EQ(
      json::to_string(*detail),
      R"({"tracker":"github","id":"I_o_r_5","identifier":"o/r#5","title":"issue 5",)"
      R"("url":"https://ghe.test/o/r/issues/5",)"
      R"("state":{"id":"open","name":"Open","kind":"unstarted","color":"#1a7f37"},)"
      R"("priority":"none","assignee":{"name":"Octo Cat","avatar":"https://ghe.test/octo.png"},)"
      R"("author":{"name":"Octo Cat","avatar":"https://ghe.test/octo.png"},)"
      R"("labels":[{"name":"needs triage","color":"#ededed"}],"team":"o/r","project":null,)"
      R"("updatedAt":"2026-01-05T00:00:00Z","createdAt":"2026-01-05T00:00:00Z",)"
      R"("pullRequests":[7,12],"issueType":null,"description":"it crashes",)"
      R"("comments":[{"author":{"name":"ann","avatar":"https://ghe.test/ann.png"},)"
      R"("body":"me too","createdAt":"2026-01-05T01:00:00Z",)"
      R"("url":"https://ghe.test/o/r/issues/5#issuecomment-1"},)"
      R"({"author":{"name":"dependabot[bot]","avatar":null},"body":"bump",)"
      R"("createdAt":"2026-01-05T02:00:00Z",)"
      R"("url":"https://ghe.test/o/r/issues/5#issuecomment-2"}],)"
      R"("states":[{"id":"open","name":"Open","kind":"unstarted","color":"#1a7f37"},)"
      R"({"id":"completed","name":"Closed","kind":"completed","color":"#8250df"}]})");
  for (const char* bad : {"o#5", "o/r/x#5", "o/r#five"}) {
    EXPECT_EQ(run(get_issue(bad, std::nullopt)),
              std::unexpected(IssueUnavailable(
                  unavailable::Other{std::string(bad) + " is not an issue identifier"})));
  }

  // Refused before anything runs.
  size_t before = runs().size();
  EXPECT_EQ(
      run(update_issue("o/r#5", "", "completed", IssuePriority::High)),
      std::unexpected(IssueUnavailable(unavailable::Other{"GitHub issues have no priority"})));
  EXPECT_EQ(run(update_issue("o/r#5", "", "canceled", std::nullopt)),
            std::unexpected(IssueUnavailable(unavailable::Other{"No status canceled"})));
  EXPECT_EQ(runs().size(), before);

  auto closed = run(update_issue("o/r#5", "", "completed", std::nullopt));
  ASSERT_TRUE(closed) << compact_json(closed.error());
  EXPECT_EQ(closed->issue.state.id, "completed");
  EXPECT_EQ(host_.state()["repos"]["o/r"]["issues"][0]["state"], "CLOSED");
  auto seen = runs();
  EXPECT_EQ(seen[before], Json({"issue", "view", "5", "-R", "o/r", "--json", "state"}));
  EXPECT_EQ(seen[before + 1], Json({"issue", "close", "5", "-R", "o/r", "--reason", "completed"}));

  // Closing a closed issue runs no close.
  before = runs().size();
  ASSERT_TRUE(run(update_issue("o/r#5", "", "completed", std::nullopt)));
  for (size_t i = before; i < runs().size(); ++i) EXPECT_NE(runs()[i][1], "close");

  before = runs().size();
  auto reopened = run(update_issue("o/r#5", "", "open", std::nullopt));
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->issue.state.id, "open");
  EXPECT_EQ(runs()[before + 1], Json({"issue", "reopen", "5", "-R", "o/r"}));
  const std::vector<std::string> both = {"IssueClose", "IssueReopen"};
  EXPECT_EQ(host_.mutations(both), both);

  // Neither a state nor a priority: the issue as it is.
  EXPECT_EQ(run(update_issue("o/r#5", "", std::nullopt, std::nullopt))->issue.identifier, "o/r#5");
}

TEST_F(GithubIssues, TheAccountIsAskedOnce) {
  EXPECT_EQ(json::to_string(run(get_integrations())),
            R"({"linear":null,"github":{"tracker":"github","userId":"octo",)"
            R"("userName":"Octo Cat","orgName":"ghe.test"}})");
  const size_t asked = runs().size();
  ASSERT_EQ(asked, 1u);
  EXPECT_EQ(runs()[0], Json({"api", "user", "--jq", "{login,name}"}));
  EXPECT_TRUE(run(get_integrations()).github);
  EXPECT_EQ(runs().size(), asked);

  // A user without a name shows the login.
  forget_github_caches();
  Json state = host_.state();
  state["users"]["octo"]["name"] = "";
  host_.set_state(state);
  EXPECT_EQ(run(get_integrations()).github->userName, "octo");

  // No account: null. gh's advice to run "gh auth login" is remembered as
  // no account; any other failure leaves the next status request to ask gh
  // again. gh signs in for github.com before it sends anything; for the
  // enterprise host it sends the request without a token and reports the
  // host's refusal.
  struct NoAccount {
    const char* name;
    const char* host;  // GH_HOST; none: github.com
    const char* ci;
    size_t runs_again;
  };
  for (const auto& c : {NoAccount{"signed out", nullptr, nullptr, 0},
                        NoAccount{"signed out under CI, asked for GH_TOKEN", nullptr, "true", 1},
                        NoAccount{"no token for the enterprise host", "ghe.test", nullptr, 1}}) {
    SCOPED_TRACE(c.name);
    forget_github_caches();
    ScopedEnv signed_out("GH_ENTERPRISE_TOKEN", nullptr);
    ScopedEnv host("GH_HOST", c.host);
    ScopedEnv under_ci("CI", c.ci);
    EXPECT_FALSE(run(get_integrations()).github);
    const size_t runs_now = runs().size();
    EXPECT_FALSE(run(get_integrations()).github);
    EXPECT_EQ(runs().size(), runs_now + c.runs_again);
  }

  // No gh at all: null, and no process starts.
  forget_github_caches();
  harness::forget_gh();
  fs::create_directories(scratch_ / "empty-bin");
  // Nor a gh of this machine's where the lookup also looks.
  nolm::testing::NoAgentsInstalled none;
  ScopedEnv no_gh("PATH", (scratch_ / "empty-bin").c_str());
  const size_t runs_now = runs().size();
  EXPECT_FALSE(run(get_integrations()).github);
  EXPECT_EQ(runs().size(), runs_now);
  EXPECT_EQ(cached_github_account(), std::nullopt);
}

}  // namespace
}  // namespace nolm::issues
