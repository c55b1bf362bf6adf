// What the interface does to one pull request and to gh itself, through
// Debian's real gh against the fake GitHub host: the detail, the head
// branch's deletion, ready and reopen, merge access with its memory, the
// re-check and the installation with a fake Homebrew.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "github/client/gh_account.h"
#include "github/client/pr_actions.h"
#include "issues/commands.h"
#include "issues/github_issues.h"
#include "pulls_through_gh.h"
#include "runtime/clock.h"
#include "support/eventually.h"

namespace nolm::github {
namespace {

using nolm::testing::read_file;
using nolm::testing::write_file;

// Folds a Result<> into one string, so a test checks success and the exact error text with a
// single EXPECT_EQ. When a call expected to pass fails, the output shows the real error instead of
// a bare false.
std::string failure(const Result<>& r) { return r ? "ok" : r.error(); }

// Ended: no such process, or one waiting only to be reaped.
bool ended(pid_t pid) {
  // Polled because a kill is not instant: the process stays listed until the kernel has ended it,
  // so a single look could come too early.
  return nolm::testing::eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The program name stands in parentheses and may itself hold spaces or ")", so the search
    // starts from the last ")". The state letter is two characters on: in "12 (sleep) Z" the
    // bracket is at index 9 and the Z at 11.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  });
}

TEST(PrActionTexts, TheHeadToDeleteOnlyFromThisRepository) {
  // Only a literal false in isCrossRepository lets the name through. A missing flag, null, 0 or a
  // document that is no object gives the same refusal as a fork, so an unclear answer never leads
  // to a deletion. The name is judged after that, and empty and null count alike as no branch.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"headRefName":"fix/login","isCrossRepository":false})", "fix/login"},
      {R"({"headRefName":"fix/login","isCrossRepository":true})",
       "that branch lives in a fork, so it is not this repository's to delete"},
      {R"({"headRefName":"fix/login"})",
       "that branch lives in a fork, so it is not this repository's to delete"},
      {R"({"headRefName":"fix/login","isCrossRepository":null})",
       "that branch lives in a fork, so it is not this repository's to delete"},
      {R"({"headRefName":"fix/login","isCrossRepository":0})",
       "that branch lives in a fork, so it is not this repository's to delete"},
      {R"([])", "that branch lives in a fork, so it is not this repository's to delete"},
      {R"({"headRefName":"","isCrossRepository":false})",
       "that pull request reports no head branch"},
      {R"({"headRefName":null,"isCrossRepository":false})",
       "that pull request reports no head branch"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto head = read_pr_head(text);
    EXPECT_EQ(head ? *head : head.error(), want);
  }
  // The parser's text is compared word for word, position included, so a change of wording or of
  // column counting in the JSON reader shows up here.
  EXPECT_EQ(read_pr_head("{").error(),
            "could not read that pull request: EOF while parsing an object at line 1 column 1");
  EXPECT_EQ(read_pr_head("gh: not json").error(),
            "could not read that pull request: expected value at line 1 column 1");

  // Letters, digits and "-", ".", "_", "~" stay as they are, and so does "/", since a branch name
  // may span several path segments. Everything else is escaped byte by byte: the two UTF-8 bytes
  // C3 A9 become "%C3%A9". An unescaped "#" would start a URL fragment and cut the path short.
  EXPECT_EQ(encode_ref_segment("release-1.2_rc~3/x"), "release-1.2_rc~3/x");
  EXPECT_EQ(encode_ref_segment("a b"), "a%20b");
  EXPECT_EQ(encode_ref_segment("#5"), "%235");
  EXPECT_EQ(encode_ref_segment("\xC3\xA9"), "%C3%A9");
  // Pins the query's exact length: an edit to it, even in its white space, has to change this
  // number too.
  EXPECT_EQ(kDetailQuery.size(), 452u);
}

TEST(PrActionTexts, PermissionsAndTheirApiPath) {
  // Three answers are possible. One true among admin, maintain and push gives true, an object
  // without one gives false, and anything that is not an object gives no value, meaning unknown.
  // The string "true" does not count as true, and white space around the document is allowed.
  const std::pair<std::string, std::optional<bool>> cases[] = {
      {R"({"admin":false,"maintain":false,"push":true,"pull":true})", true},
      {R"({"admin":true})", true},
      {R"({"maintain":true})", true},
      {R"({"push":false,"pull":true})", false},
      {"{}", false},
      {R"({"push":"true"})", false},
      {"[]", std::nullopt},
      {"null", std::nullopt},
      {"not json", std::nullopt},
      {"  {\"push\":true}\n", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(can_merge_from_permissions(text), want) << text;
  using Path = std::pair<std::optional<std::string>, std::string>;
  // Only a reference of exactly three parts yields a host. Two parts have none, and four are
  // passed on whole instead of taking the first for a host.
  EXPECT_EQ(repo_api_path("o/r"), (Path{std::nullopt, "repos/o/r"}));
  EXPECT_EQ(repo_api_path("ghe.test/o/r"), (Path{"ghe.test", "repos/o/r"}));
  EXPECT_EQ(repo_api_path("a/b/c/d"), (Path{std::nullopt, "repos/a/b/c/d"}));
}

// The tests here share one pattern: add_repo puts repositories on the fake host, run() carries out
// an action, and the outcome is read in up to three places, namely the returned value, the host's
// state or requests, and the argument lists that gh.runs() collects.
class PrActionsThroughGh : public PullsThroughGh {
 protected:
  // The merge permissions are remembered for the process: none from a test
  // before.
  PrActionsThroughGh() { run(recheck_gh()); }
  // The smallest entry the tests start from; they add further fields to the returned object before
  // handing it to add_repo. The title "t" comes back in gh's refusal to reopen a merged pull
  // request.
  Json pull(int number, const std::string& state, const std::string& head) {
    return {{"number", number}, {"state", state}, {"headRefName", head}, {"title", "t"}};
  }
  // Gives null when no pull request has the number. The repository must have been added before,
  // because operator[] on a const Json does not create a missing key.
  Json pr_state(const std::string& repo, int number) {
    const Json state = host.state();
    for (const Json& p : state["repos"][repo]["prs"])
      if (p["number"] == number) return p;
    return nullptr;
  }
};

TEST_F(PrActionsThroughGh, DetailLabelsReviewersAndWhatIsNotFound) {
  Json five = pull(5, "OPEN", "feat");
  five["body"] = "the change";
  five["createdAt"] = "2026-01-05T00:00:00Z";
  five["author"] = {{"login", "ann"}, {"avatarUrl", "https://a/ann"}};
  // Colours come without "#" and the detail puts one in front, so the empty colour of "x" ends up
  // as a bare "#".
  five["labels"] =
      Json::array({{{"name", "bug"}, {"color", "d73a4a"}}, {{"name", "x"}, {"color", ""}}});
  // Reviews and requests are merged into one list of reviewers. The dismissed review of dee is
  // dropped, and a review without an author stays with an empty name. cy has asked for changes and
  // is requested again: the request wins the state and supplies the avatar, while cy keeps the
  // place of the review.
  five["latestReviews"] = Json::array(
      {{{"state", "APPROVED"}, {"author", {{"login", "bob"}, {"avatarUrl", "https://a/bob"}}}},
       {{"state", "CHANGES_REQUESTED"}, {"author", {{"login", "cy"}}}},
       {{"state", "DISMISSED"}, {"author", {{"login", "dee"}}}},
       {{"state", "COMMENTED"}, {"author", nullptr}}});
  // A team has a name instead of a login and is listed after the reviewers already known. The
  // entry whose reviewer is null is left out.
  five["reviewRequests"] = Json::array(
      {{{"requestedReviewer",
         {{"__typename", "User"}, {"login", "cy"}, {"avatarUrl", "https://a/cy"}}}},
       {{"requestedReviewer", {{"__typename", "Team"}, {"name", "core"}, {"avatarUrl", nullptr}}}},
       {{"requestedReviewer", nullptr}}});
  add_repo("acme/tools", Json::array({five}));
  const std::string folder = checkout("acme/tools");

  auto detail = run(pr_detail(folder, 5));
  ASSERT_TRUE(detail) << kind_of(detail);
  EXPECT_EQ(
      json::to_string(*detail),
      R"({"body":"the change","createdAt":"2026-01-05T00:00:00Z","authorAvatar":"https://a/ann",)"
      R"("labels":[{"name":"bug","color":"#d73a4a"},{"name":"x","color":"#"}],)"
      R"("reviewers":[{"name":"bob","avatar":"https://a/bob","state":"approved"},)"
      R"({"name":"cy","avatar":"https://a/cy","state":"requested"},)"
      R"({"name":"","avatar":null,"state":"commented"},)"
      R"({"name":"core","avatar":null,"state":"requested"}]})");
  // The variables as the query types them: "number" an integer.
  const Json sent = host.requests().back()["body"];
  EXPECT_EQ(sent["variables"], (Json{{"owner", "acme"}, {"repo", "tools"}, {"number", 5}}));

  EXPECT_EQ(
      kind_of(run(pr_detail("github:acme/tools", 99))),
      R"({"kind":"other","detail":"gh: Could not resolve to a PullRequest with the number of 99."})");
  set("answers", {{"detail", R"({"data":{"repository":{"pullRequest":null}}})"}});
  // Here the answer holds no error, only a null pull request, so the text is pr_detail's own and
  // lacks the "gh: " prefix seen for number 99.
  EXPECT_EQ(kind_of(run(pr_detail(folder, 5))),
            R"({"kind":"other","detail":"GitHub did not find this pull request."})");
  {
    // Both variables have to point away from gh, since it is also looked for in system folders
    // outside PATH. forget_gh comes after them so that the next lookup sees the new environment.
    ScopedEnv bare("PATH", (root.path() / "home").c_str());
    ScopedEnv no_system("NOLM_SYSTEM_PROGRAMS", (root.path() / "home").c_str());
    harness::forget_gh();
    const size_t before = gh.runs().size();
    EXPECT_EQ(kind_of(run(pr_detail("github:acme/tools", 5))), R"({"kind":"no_cli"})");
    EXPECT_EQ(gh.runs().size(), before);
  }
  // Runs once the block has restored the environment. Otherwise the "no gh" found inside it could
  // carry over to later calls.
  harness::forget_gh();
}

TEST_F(PrActionsThroughGh, DeletingTheHeadBranchEncodesItAndRefusesWhatIsNoBranch) {
  // The fork's branch has the same name as the one of pull request 1. If the flag were ignored,
  // the deletion would hit this repository's own feature/x.
  Json fork = pull(4, "MERGED", "feature/x");
  fork["isCrossRepository"] = true;
  // Pull requests 1 to 3 have names that git accepts and 4 to 7 must be refused. Put into the path
  // as it stands, "../../../x" would climb from repos/o/r/git/refs/heads to repos/o/r/x.
  add_repo("o/r",
           Json::array({pull(1, "MERGED", "feature/x"), pull(2, "MERGED", "fix/#5"),
                        pull(3, "MERGED", "caf\xC3\xA9"), fork, pull(5, "MERGED", "../../../x"),
                        pull(6, "MERGED", "a b"), pull(7, "MERGED", "-x")}));
  const std::string folder = checkout("o/r");
  EXPECT_EQ(failure(run(delete_branch(folder, 1))), "ok");
  EXPECT_EQ(failure(run(delete_branch(folder, 2))), "ok");
  EXPECT_EQ(failure(run(delete_branch("github:o/r", 3))), "ok");
  // These are the paths as the host received them. The "/api/v3" in front is added by gh for a
  // host other than github.com, which is why the logged argument below starts at "repos/".
  EXPECT_EQ(host.paths("DELETE"),
            (std::vector<std::string>{"/api/v3/repos/o/r/git/refs/heads/feature/x",
                                      "/api/v3/repos/o/r/git/refs/heads/fix/%235",
                                      "/api/v3/repos/o/r/git/refs/heads/caf%C3%A9"}));
  EXPECT_EQ(gh.runs().back(),
            Json::parse(R"(["api","-X","DELETE","repos/o/r/git/refs/heads/caf%C3%A9"])"));

  EXPECT_EQ(failure(run(delete_branch(folder, 4))),
            "that branch lives in a fork, so it is not this repository's to delete");
  // A name from the network that git would not take never reaches a path.
  EXPECT_EQ(failure(run(delete_branch(folder, 5))), "../../../x is not a branch name");
  EXPECT_EQ(failure(run(delete_branch("github:o/r", 6))), "a b is not a branch name");
  EXPECT_EQ(failure(run(delete_branch(folder, 7))), "-x is not a branch name");
  // Still the three from before: each refusal came before a DELETE was sent.
  EXPECT_EQ(host.paths("DELETE").size(), 3u);
  // gh words the same missing number differently here than for pr_detail, with "GraphQL:" in front
  // and the query path behind, so the two texts cannot stand in for each other.
  EXPECT_EQ(failure(run(delete_branch(folder, 99))),
            "GraphQL: Could not resolve to a PullRequest with the number of 99. "
            "(repository.pullRequest)");
}

TEST_F(PrActionsThroughGh, ReadyAndReopenPassGhsOwnRefusals) {
  Json draft = pull(10, "OPEN", "d");
  draft["isDraft"] = true;
  add_repo("o/r", Json::array({draft, pull(11, "CLOSED", "c"), pull(12, "MERGED", "m")}));
  // Success alone would only show that gh ended well, so the draft flag is read back from the host
  // as well.
  EXPECT_EQ(failure(run(mark_pr_ready("github:o/r", 10))), "ok");
  EXPECT_EQ(pr_state("o/r", 10)["isDraft"], false);
  EXPECT_EQ(gh.runs().back(), Json::parse(R"(["pr","ready","10","--repo","o/r"])"));
  EXPECT_EQ(failure(run(reopen_pr("github:o/r", 11))), "ok");
  EXPECT_EQ(pr_state("o/r", 11)["state"], "OPEN");
  EXPECT_EQ(failure(run(mark_pr_ready("github:o/r", 12))),
            "X Pull request #12 is closed. Only draft pull requests can be marked as \"ready for "
            "review\"");
  EXPECT_EQ(failure(run(reopen_pr("github:o/r", 12))),
            "X Pull request #12 (t) can't be reopened because it was already merged");
  // Four calls but two mutations: gh turns down the merged pull request by itself before it sends
  // a change.
  EXPECT_EQ(host.mutations({"PullRequestReadyForReview", "PullRequestReopen"}),
            (std::vector<std::string>{"PullRequestReadyForReview", "PullRequestReopen"}));
}

TEST_F(PrActionsThroughGh, MergeAccessIsRememberedTenMinutesPerAccountAndRepository) {
  add_repo("o/push", Json::array());
  add_repo("o/none", Json::array());
  // Takes the whole state, changes one repository's permissions and writes everything back, so the
  // repositories added earlier are kept.
  auto repo_with = [&](const std::string& repo, Json permissions) {
    Json state = host.state();
    state["repos"][repo]["permissions"] = std::move(permissions);
    host.set_state(state);
  };
  repo_with("o/push", {{"push", true}, {"pull", true}});
  repo_with("o/none", {{"push", false}, {"pull", true}, {"triage", true}});
  add_repo("o/maintain", Json::array());
  repo_with("o/maintain", {{"maintain", true}});
  add_repo("o/admin", Json::array());
  repo_with("o/admin", {{"admin", true}});
  add_repo("o/null", Json::array());
  repo_with("o/null", nullptr);
  add_repo("o/hidden", Json::array());
  Json state = host.state();
  // A refusal with 403 says nothing about the permissions, so it has to end as unknown, unlike the
  // 404 of o/gone, which counts as a definite no.
  state["repos"]["o/hidden"]["permissionsStatus"] = 403;
  host.set_state(state);

  // Time moves only through advance(), so ten minutes pass without waiting and the limit can be
  // tested to the second.
  runtime::ManualClock clock(std::chrono::system_clock::now());
  auto access = [&](const std::string& location) {
    return json::to_string(run(merge_access(location, clock)));
  };
  // Counts the requests that reached the host. An answer taken from memory adds none.
  auto asked = [&](const std::string& repo) {
    return host.paths("GET", "/api/v3/repos/" + repo).size();
  };
  EXPECT_EQ(access("github:o/push"), R"({"login":"ann","canMerge":true})");
  EXPECT_EQ(access("github:o/maintain"), R"({"login":"ann","canMerge":true})");
  EXPECT_EQ(access("github:o/admin"), R"({"login":"ann","canMerge":true})");
  EXPECT_EQ(access(checkout("o/none")), R"({"login":"ann","canMerge":false})");
  EXPECT_EQ(access("github:o/null"), R"({"login":"ann","canMerge":null})");
  EXPECT_EQ(access("github:o/gone"), R"({"login":"ann","canMerge":false})");
  EXPECT_EQ(access("github:o/hidden"), R"({"login":"ann","canMerge":null})");
  // Definite answers are kept, the 404 among them; unknown ones asked again.
  clock.advance(std::chrono::seconds(599));
  for (const char* repo : {"o/push", "o/gone", "o/null", "o/hidden"})
    access(std::string("github:") + repo);
  EXPECT_EQ(asked("o/push"), 1u);
  EXPECT_EQ(asked("o/gone"), 1u);
  EXPECT_EQ(asked("o/null"), 2u);
  EXPECT_EQ(asked("o/hidden"), 2u);
  // Makes 600 seconds in all since the first answer. An entry is valid only below that age, not at
  // it.
  clock.advance(std::chrono::seconds(1));
  access("github:o/push");
  EXPECT_EQ(asked("o/push"), 2u) << "600 seconds: asked again";
  // Another account signed in has its own entry.
  state = host.state();
  // The answer for ann was renewed a moment ago at the same clock time, so the third request can
  // only come from the login being part of the key.
  state["viewer"] = "bob";
  host.set_state(state);
  EXPECT_EQ(access("github:o/push"), R"({"login":"bob","canMerge":true})");
  EXPECT_EQ(asked("o/push"), 3u);

  // A host named in the reference goes with both runs.
  const size_t before = gh.runs().size();
  access("github:ghe.test/o/admin");
  const auto runs = gh.runs();
  // The login is asked first, because the memory is kept per account, and the permissions second.
  // The log grows through the whole test, hence the indexes counted from "before".
  ASSERT_EQ(runs.size(), before + 2);
  EXPECT_EQ(runs[before], Json::parse(R"(["api","user","--jq",".login","--hostname","ghe.test"])"));
  EXPECT_EQ(
      runs[before + 1],
      Json::parse(R"(["api","repos/o/admin","--jq",".permissions","--hostname","ghe.test"])"));

  // Signed out or without gh nothing is known.
  {
    // bob's answer for o/push is still fresh at this clock time, but without a login there is no
    // entry to look up, so both fields are null.
    ScopedEnv wrong("GH_ENTERPRISE_TOKEN", "wrong");
    EXPECT_EQ(access("github:o/push"), R"({"login":null,"canMerge":null})");
  }
  {
    const std::string folder = checkout("o/else");
    ScopedEnv bare("PATH", (root.path() / "home").c_str());
    ScopedEnv no_system("NOLM_SYSTEM_PROGRAMS", (root.path() / "home").c_str());
    harness::forget_gh();
    EXPECT_EQ(access("github:o/push"), R"({"login":null,"canMerge":null})");
    EXPECT_EQ(access(folder), R"({"login":null,"canMerge":null})");
  }
  harness::forget_gh();
}

TEST_F(PrActionsThroughGh, RecheckForgetsWhatWasKnownOfGh) {
  ScopedEnv data("NOLM_HOME", (root.path() / "data").c_str());
  add_repo("o/push", Json::array());
  runtime::ManualClock clock(std::chrono::system_clock::now());
  auto asked = [&] { return host.paths("GET", "/api/v3/repos/o/push").size(); };
  // Both calls happen at the same clock time, so the second is answered from memory.
  run(merge_access("github:o/push", clock));
  run(merge_access("github:o/push", clock));
  EXPECT_EQ(asked(), 1u);
  // The issue list's --json fields as gh last asked them.
  auto list_fields = [&] {
    const size_t before = gh.runs().size();
    EXPECT_TRUE(run(
        issues::list_issues({.tracker = records::IssueTracker::Github, .team_id = "o/push"}, 5)));
    const auto runs = gh.runs();
    std::vector<std::string> fields;
    // Looks only at runs made since "before" and only at "issue" commands, so other gh calls made
    // along the way do not count. The field list is the last argument of such a run.
    for (size_t i = before; i < runs.size(); ++i) {
      if (runs[i][0] == "issue") fields.push_back(runs[i].back());
    }
    return fields;
  };
  const std::string all(issues::kIssueListFields);
  const std::string known = "number,title,url,state,assignees,author,labels,createdAt,updatedAt,id";
  // The first listing takes two runs: gh refuses the full list, and the call is repeated with the
  // fields it knows. The next listing starts with the shorter one.
  EXPECT_EQ(list_fields(), (std::vector<std::string>{all, known})) << "this gh refuses two";
  EXPECT_EQ(list_fields(), (std::vector<std::string>{known})) << "learnt";
  issues::remember_github_account(std::nullopt);
  {
    ScopedEnv bare("PATH", (root.path() / "home").c_str());
    ScopedEnv no_system("NOLM_SYSTEM_PROGRAMS", (root.path() / "home").c_str());
    // The result tells whether gh was found. No forget_gh is needed around this block, since
    // recheck_gh looks afresh by itself.
    EXPECT_FALSE(run(recheck_gh()));
  }
  EXPECT_FALSE(issues::cached_github_account().has_value());
  EXPECT_TRUE(run(recheck_gh()));
  run(merge_access("github:o/push", clock));
  // The clock has not moved since the first answer, so the second request shows that the re-check
  // dropped the remembered permissions.
  EXPECT_EQ(asked(), 2u);
  EXPECT_EQ(list_fields(), (std::vector<std::string>{all, known})) << "every field asked again";
}

// A Homebrew of the test's own: it logs its arguments and environment, and
// does what the script says.
class FakeBrew : public ::testing::Test {
 protected:
  FakeBrew()
      : no_gh_("PATH", (root.path() / "bin").c_str()),
        no_system_gh_("NOLM_SYSTEM_PROGRAMS", (root.path() / "bin").c_str()) {
    // Starts out empty and is the only folder on PATH, so gh is missing until a test puts a link
    // to it here.
    fs::create_directories(root.path() / "bin");
    harness::forget_gh();
  }
  // This body runs before the members restore the variables, so the next lookup of gh happens in
  // the real environment.
  ~FakeBrew() override { harness::forget_gh(); }
  // Each call overwrites the same script but the log is only appended to, so the log counts starts
  // across all calls. The script sets its own PATH, since the inherited one holds just the test's
  // bin folder and "sleep", "ln" or "yes" would not be found. A normal start logs "install gh 1",
  // the 1 being the value of HOMEBREW_NO_AUTO_UPDATE.
  BrewInstall brew(const std::string& body) {
    const fs::path script = root.path() / "brew";
    write_file(script, "#!/bin/sh\nPATH=/usr/bin:/bin\necho \"$@ $HOMEBREW_NO_AUTO_UPDATE\" >> " +
                           (root.path() / "brew.log").string() + "\n" + body);
    fs::permissions(script, fs::perms::owner_all);
    BrewInstall install;
    // The first candidate does not exist, so each test also covers moving on to the next one.
    install.brews = {root.path() / "missing-brew", script};
    return install;
  }
  std::string outcome(BrewInstall install) {
    auto done = run(install_gh(std::move(install)));
    return done ? (*done ? "true" : "false") : done.error();
  }
  // Has to stay above the two ScopedEnv members: C++ initialises members in the order of
  // declaration, and both read root.path().
  nolm::testing::TempDir root;
  ScopedEnv no_gh_;
  // A gh that the machine has in /usr/local/bin would count as installed.
  ScopedEnv no_system_gh_;
};

TEST_F(FakeBrew, InstallingGhWithHomebrew) {
  BrewInstall none;
  none.brews = {root.path() / "a", root.path() / "b"};
  EXPECT_EQ(outcome(none), "no-brew");
  // The last line of stderr that is not blank becomes the error: "Error: one" is passed over, and
  // so are the empty and the space-only line at the end.
  EXPECT_EQ(
      outcome(brew("echo 'Error: one' >&2; echo 'Error: last' >&2; printf '\\n  \\n' >&2; exit 1")),
      "Error: last");
  // What goes to stdout is never used as the error. With nothing on stderr a fixed text takes its
  // place.
  EXPECT_EQ(outcome(brew("echo chatter; exit 1")), "GitHub CLI install failed");
  EXPECT_EQ(read_file(root.path() / "brew.log"), "install gh 1\ninstall gh 1\n");
  // "Installed": gh is found on PATH afterwards.
  const fs::path gh_path = root.path() / "bin" / "gh";
  EXPECT_EQ(outcome(brew("ln -s /usr/bin/gh " + gh_path.string())), "true");
  // Found now: Homebrew is not started.
  EXPECT_EQ(outcome(brew("exit 1")), "true");
  // Three lines for four calls with a script: the last one, whose body would have failed, was
  // never started.
  EXPECT_EQ(read_file(root.path() / "brew.log"), "install gh 1\ninstall gh 1\ninstall gh 1\n");
}

TEST_F(FakeBrew, AtTheLimitOrTheCapHomebrewsGroupIsKilled) {
  const fs::path pid = root.path() / "child.pid";
  // The script leaves a child behind and writes down its pid. Killing only the script would let
  // the "sleep" run on for five minutes, so the child's end shows that the whole group was hit.
  auto slow = brew("sleep 300 & echo $! > " + pid.string() + "; wait");
  slow.limit = std::chrono::milliseconds(500);
  EXPECT_EQ(outcome(slow), "GitHub CLI install took too long");
  // stoi stops at the line end, and it throws on an empty file, so a script that never got as far
  // as writing the pid fails the test.
  const pid_t child = std::stoi(read_file(pid));
  EXPECT_TRUE(ended(child)) << "its download ends with it";

  // "yes" writes without end, so the 4096 bytes are soon passed and the output cap, not the time
  // limit, ends the run.
  auto loud = brew("sleep 300 & echo $! > " + pid.string() + "; yes chatter");
  loud.max_output = 4096;
  const std::string capped = outcome(loud);
  EXPECT_TRUE(capped.starts_with("could not run brew: ")) << capped;
  EXPECT_NE(capped.find("wrote more than 4096 bytes"), std::string::npos) << capped;
  const pid_t second = std::stoi(read_file(pid));
  EXPECT_TRUE(ended(second));
}

}  // namespace
}  // namespace nolm::github
