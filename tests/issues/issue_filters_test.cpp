// The issue page's filter choices: Linear's teams, projects and states from
// the fake Linear in one document, and GitHub's repositories of the
// projects with the chosen one's labels and issue types through Debian's gh
// against the fake GitHub host.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "github/gh/gh_run.h"
#include "harness/binpath.h"
#include "issues/github_issues.h"
#include "issues/issue_filters.h"
#include "issues/linear.h"
#include "json/writer.h"
#include "store/data_dir.h"
#include "support/fake_github.h"
#include "support/fake_linear.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace nolm::issues {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using nolm::testing::git_in;
using nolm::testing::run;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;
using nolm::testing::write_file;

// Checks how the filter choices are built from scripted Linear answers, from the git remotes of
// project folders and from gh's output. The fixture seeds the fake GitHub host, clears remembered
// process-wide state and points the Linear endpoint at the fake; its tests then compare the
// returned lists with the requests, gh runs or log lines left behind. The GhAnswers test needs no
// fixture, as it hands text straight to the two parsing functions. State nodes use their id as
// their name too, so the ordering checks can compare ids.
Json state_node(const char* id, const char* type, double position) {
  return {{"id", id}, {"name", id}, {"type", type}, {"color", "#000000"}, {"position", position}};
}

class IssueFiltersTest : public ::testing::Test {
 protected:
  IssueFiltersTest() {
    Json state = host_.state();
    // The label pairs begin with a string, so nlohmann builds an object from name to color. Old is
    // disabled while Task has no isEnabled, which tells a false flag from a missing one.
    state["repos"]["o/r"] = {{"labels", {{"bug", "d73a4a"}, {"plain", ""}}},
                             {"issueTypes",
                              {{{"name", "Bug"}, {"color", "RED"}, {"isEnabled", true}},
                               {{"name", "Old"}, {"color", "GRAY"}, {"isEnabled", false}},
                               {{"name", "Task"}, {"color", "BLUE"}}}}};
    state["repos"]["o/enterprise"] = {{"issueTypesUnknown", true}};
    host_.set_state(state);
    // What an earlier test left remembered, such as its data directory or gh, would otherwise be
    // used in place of this fixture's.
    store::forget_data_dir_for_tests();
    harness::forget_gh();
    forget_github_caches();
    set_linear_endpoint({.url = linear_.url()});
  }
  ~IssueFiltersTest() override {
    store::forget_data_dir_for_tests();
    harness::forget_gh();
    forget_github_caches();
    set_linear_endpoint({});
  }
  // Kept out of the constructor so that a test can first see the answer without a key.
  void store_key() {
    fs::create_directories(scratch_ / "home");
    write_file(scratch_ / "home" / "credentials.json", Json({{"linear", "lin_key"}}).dump());
  }
  // Remotes are named r0, r1 and so on in the order given, so none is called origin. The returned
  // path is the project folder.
  std::string repo_with(const char* name, std::vector<std::string> remotes) {
    const fs::path dir = scratch_ / "projects" / name;
    nolm::testing::init_repo(dir);
    int n = 0;
    for (const auto& url : remotes) git_in(dir, {"remote", "add", "r" + std::to_string(n++), url});
    return dir.string();
  }

  // Comes first because the members below use its path; gh_ likewise needs host_ built before it.
  TempDir scratch_;
  nolm::testing::FakeGithub host_{scratch_ / "github-host"};
  nolm::testing::GhAtFakeHost gh_{host_, scratch_.path()};
  nolm::testing::FakeLinear linear_{scratch_ / "linear"};
  ScopedEnv home_{"NOLM_HOME", (scratch_ / "home").c_str()};
  ScopedEnv tmp_{"TMPDIR", scratch_.path().c_str()};
};

TEST_F(IssueFiltersTest, LinearTeamsProjectsAndStatesInOneDocument) {
  // Without a key the call fails before a request is sent. It succeeds once store_key() has run,
  // so the missing key must not be remembered.
  EXPECT_EQ(run(linear_issue_filters()),
            std::unexpected(IssueUnavailable(unavailable::NotConnected{})));
  EXPECT_TRUE(linear_.requests().empty());

  store_key();
  // The nodes are out of order and partly incomplete on purpose: some lack an id, t4 has no key,
  // and t2 and t5 share the key B.
  linear_.answer_data(
      "filters",
      {{"teams",
        {{"nodes",
          {{{"id", "t2"}, {"key", "B"}, {"name", "beta"}},
           {{"id", "t1"},
            {"key", "A"},
            {"name", "Alpha"},
            {"states",
             {{"nodes",
               {state_node("done", "completed", 1),
                state_node("later", "backlog", 2),
                state_node("soon", "backlog", -1),
                state_node("new", "triage", 5),
                {{"name", "no id"}, {"type", "started"}},
                state_node("odd", "whatever", 0),
                state_node("doing", "started", 0)}}}}},
           {{"id", "t3"}, {"key", "C"}, {"name", "ALPHA"}},
           {{"key", "NOID"}, {"name", "x"}},
           {{"id", "t4"}, {"name", "zed"}},
           {{"id", "t5"}, {"key", "B"}, {"name", "beta again"}}}}}},
       {"projects",
        {{"nodes",
          {{{"id", "p2"}, {"name", "b"}}, {{"id", "p1"}, {"name", "A"}}, {{"name", "none"}}}}}}});
  auto filters = run(linear_issue_filters());
  ASSERT_TRUE(filters) << compact_json(filters.error());
  // Pins the length of the query text, so an edit that changes it fails here.
  EXPECT_EQ(kLinearFiltersQuery.size(), 137u);
  auto requests = linear_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["document"], "filters");
  // The variables must be sent as an empty object; a missing or null member would not compare
  // equal.
  EXPECT_EQ(Json::parse(requests[0]["raw"].get<std::string>())["variables"], Json::object());
  EXPECT_EQ(requests[0]["authorization"], "lin_key");
  std::vector<std::string> teams;
  for (const auto& t : filters->teams) teams.push_back(t.id + ":" + t.name);
  // Sorted by name without regard to case, and Alpha and ALPHA keep the order they arrived in. The
  // team without an id is left out, while t4 stays although it has no key.
  EXPECT_EQ(teams, (std::vector<std::string>{"t1:Alpha", "t3:ALPHA", "t2:beta", "t5:beta again",
                                             "t4:zed"}));
  EXPECT_EQ(filters->projects, (std::vector<IssueOption>{{"p1", "A"}, {"p2", "b"}}));
  std::vector<std::string> keys;
  for (const auto& [key, states] : filters->team_states) keys.push_back(key);
  // States are filed by team key, not id: NOID is here although it is not among the teams, t4 is
  // absent, and B appears once for two teams.
  EXPECT_EQ(keys, (std::vector<std::string>{"A", "B", "C", "NOID"}));
  std::vector<std::string> order;
  for (const auto& s : filters->team_states["A"]) order.push_back(s.id);
  // The type decides first, then the position: new (triage, 5) precedes soon (backlog, -1) and
  // later (backlog, 2). An unknown type goes last, so odd follows done despite its position 0, and
  // the state without an id is dropped.
  EXPECT_EQ(order, (std::vector<std::string>{"new", "soon", "later", "doing", "done", "odd"}));
  EXPECT_TRUE(filters->team_states["C"].empty());
  EXPECT_TRUE(filters->labels.empty());

  linear_.answer("filters", {{"status", 401}, {"json", Json::object()}});
  EXPECT_EQ(run(linear_issue_filters()),
            std::unexpected(IssueUnavailable(unavailable::Unauthorized{})));
}

TEST_F(IssueFiltersTest, GithubRepositoriesOfTheProjectsAndTheChosenOnesLabelsAndTypes) {
  // The folders cover no remote on the GitHub host, a match on the second remote, the scp-like
  // form, a repeat of o/r without ".git", and a folder that does not exist. Two repositories come
  // out: the repeat is merged and the missing folder is skipped without an error.
  const std::vector<std::string> folders = {
      repo_with("plain", {"https://elsewhere.test/o/x.git"}),
      repo_with("app", {"https://elsewhere.test/o/y.git", "https://ghe.test/o/r.git"}),
      repo_with("site", {"git@ghe.test:o/s.git"}),
      repo_with("app-again", {"https://ghe.test/o/r"}),
      (scratch_ / "gone").string(),
  };
  auto bare = run(github_issue_filters(folders, std::nullopt));
  EXPECT_EQ(bare.teams, (std::vector<IssueOption>{{"o/r", "o/r"}, {"o/s", "o/s"}}));
  EXPECT_TRUE(bare.projects.empty());
  EXPECT_TRUE(bare.labels.empty());
  EXPECT_TRUE(bare.issue_types.empty());
  EXPECT_EQ(bare.team_states.size(), 2u);
  EXPECT_EQ(bare.team_states["o/s"], github_issue_states());
  EXPECT_TRUE(gh_.runs().empty()) << "no repository chosen, gh is not run";

  // The chosen repository need not come from a folder: with none given, teams and states are empty
  // but labels and types are still fetched.
  auto chosen = run(github_issue_filters({}, "o/r"));
  EXPECT_TRUE(chosen.teams.empty());
  EXPECT_TRUE(chosen.team_states.empty());
  // A color gains a leading "#", but an empty one stays empty instead of becoming a lone "#".
  EXPECT_EQ(chosen.labels, (std::vector<IssueLabel>{{"bug", "#d73a4a"}, {"plain", ""}}));
  std::vector<std::string> types;
  for (const auto& t : chosen.issue_types) types.push_back(t.name);
  EXPECT_EQ(types, (std::vector<std::string>{"Bug", "Task"}));
  bool listed = false;
  for (const Json& args : gh_.runs()) {
    // Searched for among the recorded runs, so the test does not depend on whether labels or types
    // are asked for first.
    if (args == Json({"label", "list", "-R", "o/r", "--json", "name,color", "--limit", "100"}))
      listed = true;
  }
  EXPECT_TRUE(listed);

  // An older host answers the types with "errors"; a repository gh cannot
  // read gives empty lists. Both only show in the log.
  ::testing::internal::CaptureStderr();
  // The folders are passed again to show that a failed types query leaves the repositories found
  // in them untouched.
  auto older = run(github_issue_filters(folders, "o/enterprise"));
  auto missing = run(github_issue_filters({}, "o/gone"));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(older.issue_types.empty());
  EXPECT_EQ(older.teams.size(), 2u);
  EXPECT_TRUE(missing.labels.empty());
  EXPECT_TRUE(missing.issue_types.empty());
  // Just the prefixes are compared, since the rest of a line carries the error text. For o/gone
  // the labels and the types fail separately, with a line for each.
  EXPECT_NE(log.find("[github issue types o/enterprise] "), std::string::npos) << log;
  EXPECT_NE(log.find("[github labels o/gone] "), std::string::npos) << log;
  EXPECT_NE(log.find("[github issue types o/gone] "), std::string::npos) << log;
}

// What gh printed, read into labels and issue types, with the one log line
// each failure gets; an answer that reads but holds nothing says nothing.
// gh runs in the data directory; when there is none, the chosen
// repository's labels and issue types are empty, and the log stays quiet.
TEST_F(IssueFiltersTest, WithoutADataDirectoryTheChosenRepositorysListsAreQuietlyEmpty) {
  // A regular file stands where a parent folder is needed, so the data directory below it cannot
  // be created.
  write_file(scratch_ / "plain-file", "");
  ScopedEnv nowhere("NOLM_HOME", (scratch_ / "plain-file" / "home").c_str());
  // Must follow the change of NOLM_HOME, so that a directory remembered under the old value is not
  // used.
  store::forget_data_dir_for_tests();
  ::testing::internal::CaptureStderr();
  auto got = run(github_issue_filters({}, "o/r"));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(got.labels.empty());
  EXPECT_TRUE(got.issue_types.empty());
  EXPECT_EQ(log.find("[github labels"), std::string::npos) << log;
  EXPECT_EQ(log.find("[github issue types"), std::string::npos) << log;
  EXPECT_TRUE(gh_.runs().empty());
  store::forget_data_dir_for_tests();
}

TEST(GhAnswers, LabelsAndIssueTypesAndTheirLogLines) {
  // Stands for a gh run that failed; the log shows this error as Other("no").
  const Outcome<std::string> failed = std::unexpected(IssueUnavailable(unavailable::Other{"no"}));
  struct Case {
    const char* what;
    // True hands the output to issue_types_from_gh, false to labels_from_gh.
    bool types;
    Outcome<std::string> output;
    // Entries without a name, or with an empty one, are expected to be dropped, so the first case
    // yields just bug.
    std::vector<std::string> names;
    std::string log;  // the whole of it
  } cases[] = {
      {"labels",
       false,
       R"([{"name":"bug","color":"d73a4a"},{"name":""},{"color":"x"}])",
       {"bug"},
       ""},
      {"labels: not a list", false, R"({"name":"bug"})", {}, ""},
      {"labels: gh failed", false, failed, {}, "[github labels o/r] Other(\"no\")\n"},
      {"labels: not JSON", false, "[1,", {}, "[github labels o/r] Other("},
      {"types",
       true,
       R"({"data":{"repository":{"issueTypes":{"nodes":[{"name":"Bug","color":"RED"},)"
       R"({"name":"Old","isEnabled":false}]}}}})",
       {"Bug"},
       ""},
      {"types: no nodes", true, R"({"data":{"repository":null}})", {}, ""},
      {"types: errors",
       true,
       R"({"errors":[{"message":"Field 'issueTypes' doesn't exist","path":["query"]}]})",
       {},
       "[github issue types o/r] [{\"message\":\"Field 'issueTypes' doesn't exist\",\"path\":"
       "[\"query\"]}]\n"},
      {"types: errors without a message",
       true,
       R"({"data":{},"errors":[{}]})",
       {},
       "[github issue types o/r] [{}]\n"},
      {"types: an empty errors member",
       true,
       R"({"errors":[]})",
       {},
       "[github issue types o/r] []\n"},
      {"types: gh failed", true, failed, {}, "[github issue types o/r] Other(\"no\")\n"},
  };
  // For the types, an errors member is logged as compact JSON even when it is an empty list,
  // whereas a null repository yields an empty list and no log line.
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto got = c.types ? issue_types_from_gh("o/r", c.output) : labels_from_gh("o/r", c.output);
    const std::string log = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> names;
    for (const auto& label : got) names.push_back(label.name);
    EXPECT_EQ(names, c.names) << c.what;
    // An expected log that ends in a newline, or is empty, must match in full. Otherwise it is a
    // prefix: the "not JSON" case stops at "Other(" because the parser's message follows.
    if (c.log.ends_with("\n") || c.log.empty()) {
      EXPECT_EQ(log, c.log) << c.what;
    } else {
      EXPECT_TRUE(log.starts_with(c.log)) << c.what << ": " << log;
    }
    // Both trackers share the error type, so a GitHub failure must not be logged with wording that
    // names Linear.
    EXPECT_EQ(log.find("Linear"), std::string::npos) << c.what;
  }
}

}  // namespace
}  // namespace nolm::issues
