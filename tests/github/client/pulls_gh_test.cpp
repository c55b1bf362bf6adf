// The pull-request reads through Debian's real gh against the fake GitHub
// host on loopback: the documents gh sends, what comes back, and each
// failure class as gh words it.
#include "github/client/pulls.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>

#include "github/gh/gh_run.h"
#include "pulls_through_gh.h"

namespace nolm::github {
namespace {

TEST_F(PullsThroughGh, ABranchsPullRequestsOpenFirstWithTimelineAndChecks) {
  Json twelve = pr(12, "OPEN", "feat", "2026-01-12");
  // Checks come in two shapes: a StatusContext has a context and a state, a CheckRun a name, a
  // status and a conclusion, with the workflow and logo nested in its suite. The Deployment is
  // neither and is missing from the two checks expected below.
  twelve["checks"] = Json::array(
      {{{"__typename", "StatusContext"}, {"context", "ci/a"}, {"state", "PENDING"}},
       {{"__typename", "CheckRun"},
        {"name", "build"},
        {"status", "COMPLETED"},
        {"conclusion", "SUCCESS"},
        {"detailsUrl", "https://ghe.test/d"},
        {"checkSuite",
         {{"workflowRun", {{"workflow", {{"name", "CI"}}}}}, {"app", {{"logoUrl", "l"}}}}}},
       {{"__typename", "Deployment"}}});
  twelve["reviews"] = Json::array({{{"id", "R1"},
                                    {"state", "CHANGES_REQUESTED"},
                                    {"body", ""},
                                    {"submittedAt", "2026-01-13T02"}}});
  // T1 names review R1 and becomes its reply. T2 names a review that is not in the list and T3
  // names none, so both stand as entries of their own instead of being lost.
  twelve["reviewThreads"] = Json::array(
      {{{"path", "a.cpp"},
        {"line", 3},
        {"comments", Json::array({{{"id", "T1"},
                                   {"body", "fix"},
                                   {"createdAt", "2026-01-13T01"},
                                   {"pullRequestReview", {{"id", "R1"}}}}})}},
       {{"path", "b.cpp"},
        {"comments", Json::array({{{"id", "T2"},
                                   {"body", "?"},
                                   {"createdAt", "2026-01-13T00"},
                                   {"pullRequestReview", {{"id", "R-gone"}}}}})}},
       {{"comments",
         Json::array({{{"id", "T3"}, {"body", "lone"}, {"createdAt", "2026-01-14"}}})}}});
  twelve["comments"] =
      Json::array({{{"id", "C1"}, {"body", "hi"}, {"createdAt", "2026-01-12T05"}}});
  add_repo(
      "acme/tools",
      Json::array({twelve, pr(15, "OPEN", "feat", "2026-01-15"),
                   pr(20, "MERGED", "feat", "2026-01-10"), pr(30, "CLOSED", "old", "2026-01-01"),
                   pr(31, "MERGED", "old", "2026-01-02"), pr(40, "OPEN", "other", "2026-01-20")}));
  std::string folder = checkout("acme/tools");
  auto prs = run(prs_for_branch(folder, "feat"));
  ASSERT_TRUE(prs) << kind_of(prs);
  std::vector<uint64_t> numbers;
  for (const auto& p : *prs) numbers.push_back(p.number);
  // Open ones come first, the later date leading: 15, then 12, then the merged 20. Numbers 30, 31
  // and 40 belong to other branches.
  EXPECT_EQ(numbers, (std::vector<uint64_t>{15, 12, 20}));
  const git::BranchPr& p12 = (*prs)[1];
  EXPECT_EQ(
      json::to_string(p12.checks),
      R"([{"name":"ci/a","state":"pending","url":null,"workflow":null,"avatar":null},)"
      R"({"name":"build","state":"success","url":"https://ghe.test/d","workflow":"CI","avatar":"l"}])");
  std::vector<std::string> ids;
  for (const auto& e : p12.comments) ids.push_back(e.id);
  // Comments, reviews and loose threads form one list ordered by time: C1 on the 12th, T2 and R1
  // on the 13th at 00 and 02, T3 on the 14th. T1 is missing here because it sits under R1.
  EXPECT_EQ(ids, (std::vector<std::string>{"C1", "T2", "R1", "T3"}));
  ASSERT_EQ(p12.comments[2].replies.size(), 1u);
  // The thread's line is joined to its path with a colon.
  EXPECT_EQ(p12.comments[2].replies[0].path, "a.cpp:3");

  auto settled = run(prs_for_branch(folder, "old"));
  ASSERT_TRUE(settled) << kind_of(settled);
  ASSERT_EQ(settled->size(), 2u);
  // With nothing open the settled ones are still listed, and 31, dated a day later, leads.
  EXPECT_EQ((*settled)[0].number, 31u);
  EXPECT_EQ((*settled)[1].number, 30u);

  std::vector<Json> sent = graphql();
  // Stops the test here, since back() on an empty vector is undefined.
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["query"], std::string(kBranchQuery));
  EXPECT_EQ(sent.back()["variables"],
            (Json{{"owner", "acme"}, {"repo", "tools"}, {"branch", "old"}}));
  // One name lookup for the folder, then one run per read.
  auto runs = gh.runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0], (Json{"repo", "view", "--json", "nameWithOwner", "-q", ".nameWithOwner"}));
  // Two more arguments than the eight of a marks run: a flag and the branch variable, which comes
  // last.
  EXPECT_EQ(runs[1].size(), 10u);
  EXPECT_EQ(runs[1][9], "branch=feat");

  set("answers", {{"branch", {{"data", {{"repository", nullptr}}}}}});
  // A null repository gives an empty list here and not an error, unlike the null pull request of
  // pr_detail.
  auto none = run(prs_for_branch(folder, "feat"));
  ASSERT_TRUE(none) << kind_of(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(PullsThroughGh, MarksSendTheDocumentWithOrWithoutTheListing) {
  Json seven = pr(7, "OPEN", "b7", "2026-01-07");
  // The empty objects added below are only counted: two checks give check_count 2, and three
  // comments plus two review threads give the comment_count of 5.
  seven["rollupState"] = "SUCCESS";
  seven["checks"] = Json::array({{{"__typename", "StatusContext"}}, {{"__typename", "CheckRun"}}});
  seven["comments"] = Json::array({Json::object(), Json::object(), Json::object()});
  seven["reviewThreads"] = Json::array({Json::object(), Json::object()});
  Json three = pr(3, "OPEN", "b3", "2026-01-03");
  three["rollupState"] = "PENDING";
  add_repo("acme/tools", Json::array({three, seven, pr(5, "MERGED", "b5", "2026-01-05"),
                                      pr(6, "CLOSED", "b6", "2026-01-06")}));
  std::string folder = checkout("acme/tools");
  for (bool listing : {false, true}) {
    auto marks = run(pr_marks(folder, listing));
    ASSERT_TRUE(marks) << kind_of(marks);
    // Four pull requests are on the host, but the closed number 6 gets no mark. The order is 7, 3,
    // 5: open before merged, the later date first.
    ASSERT_EQ(marks->size(), 3u);
    EXPECT_EQ((*marks)[0].number, 7u);
    EXPECT_EQ((*marks)[0].checks_state, PrChecksState::Clear);
    EXPECT_EQ((*marks)[0].check_count, 2u);
    // The rollup decides the state: SUCCESS reads as Clear and PENDING as Running. Number 5 was
    // given no rollup and reads as CLEAR too.
    EXPECT_EQ((*marks)[1].checks_state, PrChecksState::Running);
    // The same text is expected in both rounds, so asking for the listing does not change this
    // JSON.
    EXPECT_EQ(json::to_string((*marks)[2]),
              R"({"number":5,"url":"https://ghe.test/acme/tools/pull/5","headRefName":"b5",)"
              R"("isDraft":false,"state":"MERGED","checksState":"CLEAR","mergeable":null,)"
              R"("mergeStateStatus":null,"reviewDecision":null})");
    EXPECT_EQ((*marks)[0].listing.has_value(), listing);
    if (listing) {
      EXPECT_EQ((*marks)[0].listing->comment_count, 5u);
    }
    // Without the listing an empty text is filled in, so both rounds build on the same base
    // document.
    EXPECT_EQ(graphql().back()["query"],
              with_listing(kMarksQuery, listing ? kListingFields : std::string_view()));
  }
}

TEST_F(PullsThroughGh, SearchScopesByFilterAndOwner) {
  set("organizations", Json::array({"acme", "zeta"}));
  add_repo("acme/tools", Json::array({pr(1, "OPEN", "a", "2026-01-01")}), "Organization");
  add_repo("Ann/notes", Json::array({pr(2, "OPEN", "b", "2026-01-02")}));
  set("issueHits", Json::array({Json::object(), nullptr, "text"}));
  // "runs" is the number of gh commands a search may take. One is the search itself; a second is
  // needed when an owner is given without word on whether it is an organization, because the
  // viewer's login then has to be compared with it. "ANN" matches "ann" regardless of case and
  // becomes user:ANN, while "acme" does not match and becomes org:acme. A given flag settles it
  // without asking, even for "ann". "ac_me" and the empty owner are no valid logins, so they add
  // no scope and cost no lookup.
  struct Case {
    std::optional<std::string> owner;
    std::optional<bool> org;
    PrSearchFilter filter;
    std::string q;
    size_t runs;
  } cases[] = {
      {std::nullopt, std::nullopt, PrSearchFilter::Involves,
       "is:pr is:open involves:@me archived:false sort:updated-desc", 1},
      {"ac_me", std::nullopt, PrSearchFilter::Author,
       "is:pr is:open author:@me archived:false sort:updated-desc", 1},
      {"", std::nullopt, PrSearchFilter::ReviewRequested,
       "is:pr is:open review-requested:@me archived:false sort:updated-desc", 1},
      {"ANN", std::nullopt, PrSearchFilter::Involves,
       "is:pr is:open involves:@me archived:false sort:updated-desc user:ANN", 2},
      {"acme", std::nullopt, PrSearchFilter::Involves,
       "is:pr is:open involves:@me archived:false sort:updated-desc org:acme", 2},
      {"ann", true, PrSearchFilter::Involves,
       "is:pr is:open involves:@me archived:false sort:updated-desc org:ann", 1},
      {"acme", false, PrSearchFilter::Involves,
       "is:pr is:open involves:@me archived:false sort:updated-desc user:acme", 1},
  };
  size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    auto found = run(pr_search(c.owner, c.org, c.filter));
    ASSERT_TRUE(found) << kind_of(found);
    auto runs = gh.runs();
    // The log grows over all cases, so each one is measured from where the case before it ended.
    EXPECT_EQ(runs.size() - before, c.runs);
    if (c.runs == 2) {
      EXPECT_EQ(runs[before], (Json{"api", "user", "--jq", ".login"}));
    }
    EXPECT_EQ(runs.back()[3], "q=" + c.q);
    before = runs.size();
    EXPECT_EQ(graphql().back()["variables"], (Json{{"q", c.q}}));
    EXPECT_EQ(graphql().back()["query"], with_listing(kSearchQuery, kListingFields));
  }
  auto all = run(pr_search(std::nullopt, std::nullopt, PrSearchFilter::Involves));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->viewer, "ann");
  EXPECT_EQ(all->orgs, (std::vector<std::string>{"acme", "zeta"}));
  // Of the hits only the two pull requests remain; the empty object, the null and the plain text
  // are passed over without failing the search.
  ASSERT_EQ(all->prs.size(), 2u) << "the issues and odd results are skipped";
  EXPECT_EQ(all->prs[0].repo, "Ann/notes");
  EXPECT_FALSE(all->prs[0].owner_is_org);
  EXPECT_TRUE(all->prs[1].owner_is_org);

  set("answers", {{"search", {{"data", nullptr}}}});
  // An answer whose data is null counts as a failure, so it cannot be mistaken for a search
  // without hits.
  EXPECT_EQ(kind_of(run(pr_search(std::nullopt, std::nullopt, PrSearchFilter::Involves))),
            R"({"kind":"other","detail":"GitHub answered with nothing"})");
}

TEST_F(PullsThroughGh, EachFailureClassAsGhWordsIt) {
  add_repo("acme/tools", Json::array({pr(1, "OPEN", "a", "2026-01-01")}));
  std::string folder = checkout("acme/tools");
  std::string elsewhere = checkout("elsewhere", "https://gitlab.example/acme/tools.git");
  // A proper checkout whose repository was never added to the host, so the lookup fails at GitHub
  // and not in the folder.
  std::string missing = checkout("acme/missing");
  fs::create_directories(root.path() / "plain");
  std::string plain = (root.path() / "plain").string();

  // GraphQL errors and unreadable answers are "other".
  EXPECT_EQ(
      kind_of(run(pr_marks(missing, false))),
      R"j({"kind":"other","detail":"GraphQL: Could not resolve to a Repository with the name 'acme/missing'. (repository)"})j");
  // The answers are raw text because a Json object cannot hold the same key twice. The column is
  // where reading stopped: the second "url" ends at 67. 4294967296 is one more than a u32 holds. A
  // null title is accepted but a null updatedAt is not, and "ok" stands for an answer that must be
  // read.
  struct Bad {
    std::string answer;
    std::string detail;
  } bad[] = {
      {R"({"data":{"repository":{"open":{"nodes":[{"number":1,"url":"a","url":"b"}]}}}})",
       "could not read GitHub's answer: duplicate field `url` at line 1 column 67"},
      {R"({"data":{"repository":{"open":{"nodes":[{"number":1,"additions":4294967296}]}}}})",
       "could not read GitHub's answer: invalid value: integer `4294967296`, expected u32 at line "
       "1 column 74"},
      {R"({"data":{"repository":{"open":{"nodes":[{"number":1,"title":null}]}}}})", "ok"},
      {R"({"data":{"repository":{"open":{"nodes":[{"number":1,"updatedAt":null}]}}}})",
       "could not read GitHub's answer: invalid type: unit value, expected a string at line 1 "
       "column 68"},
  };
  for (const Bad& b : bad) {
    set("answers", {{"marks", b.answer}});
    std::string got = kind_of(run(pr_marks(folder, false)));
    // The expected text is built with the same serializer, so quotes in a detail are escaped alike
    // on both sides.
    issues::PrUnavailable other = issues::unavailable::Other{b.detail};
    EXPECT_EQ(got, b.detail == "ok" ? "ok" : json::to_string(other));
  }
  set("answers", {{"branch", R"({"errors":[{"message":"Something went wrong"}]})"}});
  // An answer that carries only errors makes gh itself fail, hence the "gh: " in front instead of
  // the reader's "could not read" text.
  EXPECT_EQ(kind_of(run(prs_for_branch(folder, "a"))),
            R"({"kind":"other","detail":"gh: Something went wrong"})");
  set("answers", Json::object());

  // No repository, or only another host's remote, signed in.
  EXPECT_EQ(kind_of(run(pr_marks(plain, false))), R"({"kind":"no_remote"})");
  // This folder does have a remote, but on a host gh is not signed in to, which ends in the same
  // class as having no repository at all.
  EXPECT_EQ(kind_of(run(pr_marks(elsewhere, false))), R"({"kind":"no_remote"})");
  EXPECT_EQ(kind_of(run(prs_for_branch(elsewhere, "a"))), R"({"kind":"no_remote"})");

  // A rejected token.
  {
    // Here the host turns the token down, whereas further below gh has no token to send. Both must
    // end in the same class.
    ScopedEnv wrong("GH_ENTERPRISE_TOKEN", "wrong");
    EXPECT_EQ(kind_of(run(pr_marks("github:acme/tools", false))),
              R"({"kind":"not_authenticated"})");
    EXPECT_EQ(kind_of(run(pr_search(std::nullopt, std::nullopt, PrSearchFilter::Involves))),
              R"({"kind":"not_authenticated"})");
  }
  // Signed out, with and without automation: gh refuses before connecting.
  ScopedEnv no_host("GH_HOST", nullptr), no_token("GH_ENTERPRISE_TOKEN", nullptr);
  // The cast gives both list entries one type; a bare nullptr beside "true" would leave the loop's
  // list without a deducible type.
  for (const char* ci : {static_cast<const char*>(nullptr), "true"}) {
    SCOPED_TRACE(ci ? "CI=true" : "CI unset");
    ScopedEnv automation("CI", ci);
    EXPECT_EQ(kind_of(run(pr_marks("github:acme/tools", false))),
              R"({"kind":"not_authenticated"})");
  }
}

TEST_F(PullsThroughGh, AReferenceRunsInTheHomeFolderWithItsRepository) {
  add_repo("acme/tools", Json::array({pr(1, "OPEN", "a", "2026-01-01")}));
  auto marks = run(pr_marks("github:acme/tools", false));
  ASSERT_TRUE(marks) << kind_of(marks);
  EXPECT_EQ(marks->size(), 1u);
  auto runs = gh.runs();
  ASSERT_EQ(runs.size(), 1u) << "a reference needs no name lookup";
  // The place of each argument counts: the flags sit in between, so the owner is at 3 and the
  // repository at 5.
  EXPECT_EQ(runs[0].size(), 8u);
  EXPECT_EQ(runs[0][0], "api");
  EXPECT_EQ(runs[0][3], "owner=acme");
  EXPECT_EQ(runs[0][5], "repo=tools");
  // Only the arguments matter here, not the answer. run_gh puts --repo behind those it was given,
  // with the "github:" taken off the reference.
  auto view = run(run_gh("github:acme/tools", {"pr", "view", "1", "--json", "number"}));
  runs = gh.runs();
  EXPECT_EQ(runs.back(), (Json{"pr", "view", "1", "--json", "number", "--repo", "acme/tools"}));
}

// Runs at once must each log a whole line: the shim's line goes out in one
// append. print() wrote the text and its line end apart under
// PYTHONUNBUFFERED (as CI sets it), and a run between them joined two arrays
// on one line. Seen in the system calls of one run under strace.
TEST_F(PullsThroughGh, TheShimLogsEachRunInOneAppend) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no strace";
  ScopedEnv unbuffered("PYTHONUNBUFFERED", "1");
  const fs::path log = root.path() / "gh-args.jsonl";
  const fs::path trace = root.path() / "gh.trace";
  // -f follows child processes, and -y prints the path behind each descriptor, which the filter
  // below relies on. -s 4096 keeps strace from cutting the text after its usual 32 characters,
  // which could hide the line end. The quoted 'a b' arrives as one argument with a space in it.
  std::string command = "/usr/bin/strace -f -y -qq -s 4096 -e trace=write -o '" +
                        trace.string() + "' gh --version 'a b' >/dev/null 2>&1";
  // gh refuses the extra argument; only the shim's log matters here.
  (void)std::system(command.c_str());
  // strace may be installed and still not be allowed to trace, as in some containers. An empty
  // trace then says nothing about the shim, so the test is skipped and not failed.
  if (!fs::exists(trace) || fs::file_size(trace) == 0) GTEST_SKIP() << "strace cannot trace here";
  std::vector<std::string> writes;
  std::istringstream in(nolm::testing::read_file(trace));
  for (std::string line; std::getline(in, line);)
    if (line.find("<" + log.string() + ">") != std::string::npos) writes.push_back(line);
  // One write to the log for one run. Two would mean that the text and its line end went out
  // apart, and another run could get in between.
  ASSERT_EQ(writes.size(), 1u) << nolm::testing::read_file(trace);
  // strace prints quotes and line ends escaped, so this looks for the end of the array and the
  // line end inside the same write.
  EXPECT_NE(writes[0].find(R"(\"a b\"]\n")"), std::string::npos) << writes[0];
  EXPECT_EQ(gh.runs(), std::vector<Json>{(Json{"--version", "a b"})});
}

}  // namespace
}  // namespace nolm::github
