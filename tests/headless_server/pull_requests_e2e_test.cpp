// The pull-request reads over the WebSocket link of the real nolm-serve, by
// an independent Python client, with the server's gh (Debian's, behind the
// logging shim) pointed at the fake GitHub host: checkouts whose origins are
// on ghe.test and "github:" references, the documents gh sent, and failures
// answered as their class.
#include "pull_requests_link.h"

namespace nolm::server {
namespace {

// Follows reads from the call to the arguments of gh: the order and fields of the marks, the
// documents sent to the host, a branch, a search, and finally how often gh ran and with what.
TEST_F(PullRequestsOverTheLink, MarksBranchesAndSearchThroughTheRealGh) {
  Json seven = pr(7, "OPEN", "b7", "2026-01-07");
  seven["rollupState"] = "ERROR";
  seven["checks"] = Json::array({{{"__typename", "CheckRun"}}});
  seven["comments"] = Json::array({Json::object(), Json::object(), Json::object()});
  // Three comments and two review threads make the commentCount of 5 expected below.
  seven["reviewThreads"] = Json::array({Json::object(), Json::object()});
  Json three = pr(3, "OPEN", "b3", "2026-01-03");
  three["rollupState"] = "pending";
  // Added out of order, so the order of the answers must come from the server: open ones first,
  // highest number first here, then the merged ones. #20 is dated after #7 and still comes behind
  // it.
  add_repo("acme/tools",
           Json::array({three, seven, pr(5, "MERGED", "b5", "2026-01-05"),
                        pr(12, "OPEN", "feat", "2026-01-12"), pr(15, "OPEN", "feat", "2026-01-15"),
                        pr(20, "MERGED", "feat", "2026-01-10")}),
           "Organization");
  const std::string folder = checkout("acme/tools");

  // The first read of the folder asks its name; the rest run at once.
  auto marks = calls({{"pr_marks", {{"cwd", folder}}}});
  auto more = calls({{"pr_marks", {{"cwd", folder}, {"listing", nullptr}}},
                     {"pr_marks", {{"cwd", folder}, {"listing", false}}},
                     {"pr_marks", {{"cwd", "github:acme/tools"}, {"listing", true}}}});
  // Ids start again at 1 with every calls(), so the three answers move up to 2, 3 and 4 beside the
  // first. Id 4 is the one that asks for a listing.
  for (auto& [id, answer] : more) marks[id + 1] = answer;
  ASSERT_EQ(marks.size(), 4u) << server_->stderr_text();
  for (int id = 1; id <= 4; ++id) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(marks[id].contains("ok")) << marks[id].dump();
    const Json& list = marks[id]["ok"];
    ASSERT_EQ(list.size(), 6u);
    std::vector<int> numbers;
    for (const Json& m : list) numbers.push_back(m["number"]);
    EXPECT_EQ(numbers, (std::vector<int>{15, 12, 7, 3, 20, 5}));
    EXPECT_EQ(list[2]["checksState"], "FAILING");
    EXPECT_EQ(list[3]["checksState"], "CLEAR") << "a lower-case word is no state";
    // Compared whole, and for id 4 too: the merged #5 carries no listing even when one is asked
    // for.
    EXPECT_EQ(list[5], (Json{{"number", 5},
                             {"url", "https://ghe.test/acme/tools/pull/5"},
                             {"headRefName", "b5"},
                             {"isDraft", false},
                             {"state", "MERGED"},
                             {"checksState", "CLEAR"},
                             {"mergeable", nullptr},
                             {"mergeStateStatus", nullptr},
                             {"reviewDecision", nullptr}}));
    // A listing that is missing, null or false gives the same marks without the field.
    EXPECT_EQ(list[2].contains("listing"), id == 4);
    if (id == 4) {
      EXPECT_EQ(list[2]["listing"]["commentCount"], 5);
    }
  }
  std::vector<Json> sent = graphql();
  // The folder's name is remembered after the first read and the "github:" reference needs no
  // lookup, so four calls cost 1 + 4 documents.
  ASSERT_EQ(sent.size(), 5u) << "one name lookup, then one query a call";
  int with_listing = 0;
  for (const Json& body : sent) {
    const std::string query = body["query"];
    // The lookup's document comes from gh itself and has other variables.
    if (query.find("RepositoryInfo") != std::string::npos) continue;
    with_listing += query.find("viewerLatestReviewRequest{id}") != std::string::npos;
    EXPECT_EQ(body["variables"], (Json{{"owner", "acme"}, {"repo", "tools"}}));
  }
  EXPECT_EQ(with_listing, 1);

  Json branch = one("prs_for_branch", {{"cwd", folder}, {"branch", "feat"}});
  ASSERT_TRUE(branch.contains("ok")) << branch.dump();
  std::vector<int> numbers;
  for (const Json& p : branch["ok"]) numbers.push_back(p["number"]);
  // Open before merged again, so #20 comes last.
  EXPECT_EQ(numbers, (std::vector<int>{15, 12, 20}));

  Json search = one("pr_search", Json::object());
  ASSERT_TRUE(search.contains("ok")) << search.dump();
  EXPECT_EQ(search["ok"]["viewer"], "ann");
  // The four open ones: 15, 12, 7 and 3. With no arguments the search covers open pull requests
  // that involve the viewer, as the query below shows.
  EXPECT_EQ(search["ok"]["prs"].size(), 4u);
  EXPECT_EQ(search["ok"]["prs"][0]["repo"], "acme/tools");
  EXPECT_EQ(search["ok"]["prs"][0]["ownerIsOrg"], true);
  // Reads the latest run, so it has to stand before any further call that runs gh.
  EXPECT_EQ(gh_runs().back()[3], "q=is:pr is:open involves:@me archived:false sort:updated-desc");

  // What the shim saw: a name lookup once, eight and ten arguments, the
  // reference's "api" run unchanged.
  size_t lookups = 0, eight = 0, ten = 0;
  for (const Json& r : gh_runs()) {
    lookups += r[0] == "repo";
    eight += r.size() == 8 && r[0] == "api" && r[1] == "graphql";
    // The size is tested first because r[9] may not be read on a shorter list.
    ten += r.size() == 10 && r[9] == "branch=feat";
  }
  EXPECT_EQ(lookups, 1u);
  // One for each of the four marks reads; the search is an "api graphql" run of another length, or
  // this would be five.
  EXPECT_EQ(eight, 4u);
  EXPECT_EQ(ten, 1u);
}

// One batch with five failures of different origin: an answer that does not parse, a folder
// without a repository, an origin on another host, an error reported by the site, and a bad
// argument.
TEST_F(PullRequestsOverTheLink, FailuresAreAnsweredAsTheirClass) {
  add_repo("acme/tools", Json::array());
  const std::string folder = checkout("acme/tools");
  fs::create_directories(scratch_ / "plain");
  const std::string elsewhere = checkout("elsewhere", "https://gitlab.example/acme/tools.git");
  set("answers",
      {{"marks",
        R"({"data":{"repository":{"open":{"nodes":[{"number":1,"url":"a","url":"b"}]}}}})"},
       {"search", {{"errors", Json::array({{{"message", "bad query"}}})}}}});
  auto answers = calls({{"pr_marks", {{"cwd", folder}}},
                        {"pr_marks", {{"cwd", (scratch_ / "plain").string()}}},
                        {"prs_for_branch", {{"cwd", elsewhere}, {"branch", "main"}}},
                        {"pr_search", {{"owner", "a.b"}, {"filter", "author"}}},
                        {"pr_marks", {{"cwd", folder}, {"listing", "yes"}}}});
  ASSERT_EQ(answers.size(), 5u) << server_->stderr_text();
  // The scripted answer is raw text because a Json object cannot hold "url" twice. Column 67 is
  // the closing quote of the second "url" key, where the repeat is noticed.
  EXPECT_EQ(answers[1]["err"],
            (Json{{"kind", "other"},
                  {"detail",
                   "could not read GitHub's answer: duplicate field `url` at line 1 "
                   "column 67"}}));
  EXPECT_EQ(answers[2]["err"], (Json{{"kind", "no_remote"}}));
  EXPECT_EQ(answers[3]["err"], (Json{{"kind", "no_remote"}}));
  EXPECT_EQ(answers[4]["err"], (Json{{"kind", "other"}, {"detail", "gh: bad query"}}));
  // "yes" is not a boolean; that the call fails is checked, but not the wording.
  EXPECT_TRUE(answers[5].contains("err")) << answers[5].dump();
}

}  // namespace
}  // namespace nolm::server
