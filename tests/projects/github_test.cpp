// GitHub through gh: the listing with local checkouts first, gh missing or
// signed out, and cloning into ~/nolm with every progress line sent, each
// refusal, a failing gh, and a dropped clone.

#include "projects/github.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "events/event_sink.h"
#include "harness/binpath.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/git_repo.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace nolm::projects {
namespace {

using nlohmann::json;
using testing::commit_file;
using testing::git_in;
using testing::init_repo;
using testing::run;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The fixture puts this folder first on PATH, so a lookup of gh ends here before it reaches an
// installed one.
const std::string kFakeGhDir = std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_gh";

// Gives each test its own home, data directory and gh data under one temporary root. The members
// are built in the order they are declared, so root must stay first: the variables after it hold
// paths inside it. They are destroyed in reverse, which restores the environment before the folder
// goes.
class Github : public ::testing::Test {
 protected:
  Github()
      : data_("NOLM_HOME", (root / "data").c_str()),
        home_("HOME", (root / "home").c_str()),
        path_("PATH", (kFakeGhDir + ":" + std::getenv("PATH")).c_str()),
        origins_("FAKE_GH_ORIGINS", (root / "origins").c_str()),
        repos_("FAKE_GH_REPOS", (root / "repos.jsonl").c_str()),
        log_("FAKE_GH_LOG", (root / "gh-log").c_str()) {
    fs::create_directories(root / "home");
    // What the process remembers from an earlier test is dropped after the variables are set, so
    // the next lookup goes by the new environment.
    store::forget_data_dir_for_tests();
    forget_remotes_for_tests();
    harness::forget_gh();
  }
  // This body runs before the members are destroyed, so the variables still hold the test's values
  // here and are put back afterwards.
  ~Github() override {
    store::forget_data_dir_for_tests();
    harness::forget_gh();
  }
  fs::path home() const { return root / "home"; }
  // A bare repository origins/<slug>.git with one commit.
  void origin(const std::string& slug) {
    // A slug has a slash in it, so acme/widgets becomes origins/acme/widgets.git, one folder
    // deeper.
    fs::path bare = root / "origins" / (slug + ".git");
    fs::create_directories(bare);
    git_in(bare, {"init", "-q", "--bare", "-b", "main"});
    // A bare repository has no working tree to commit from, so the commit is made in a scratch
    // repository and pushed. The branch pushed is the one the bare repository was created with, so
    // a clone checks out README.
    fs::path scratch = root / "scratch" / slug;
    init_repo(scratch);
    commit_file(scratch, "README", "from " + slug + "\n");
    git_in(scratch, {"push", "-q", bare.string(), "main"});
  }
  // A checkout whose origin is the repository on GitHub.
  fs::path checkout(const fs::path& dir, const std::string& slug) {
    init_repo(dir);
    // Just the address is recorded; no repository has to exist behind it for the slug to be read
    // from it.
    git_in(dir, {"remote", "add", "origin", "git@github.com:" + slug + ".git"});
    return dir;
  }
  // Returns the line texts in the order they were sent. An event of another name fails the test
  // instead of being passed over.
  std::vector<std::string> progress() const {
    std::vector<std::string> lines;
    for (const auto& e : capture.events()) {
      EXPECT_EQ(e.name, "clone_progress");
      json payload = json::parse(e.payload);
      lines.push_back(payload["line"]);
    }
    return lines;
  }
  // Success becomes "ok", so one comparison covers both outcomes and a failure prints the real
  // error.
  static std::string error_of(const Result<ProjectList>& r) { return r ? "ok" : r.error(); }

  TempDir root;
  ScopedEnv data_, home_, path_, origins_, repos_, log_;
  events::EventSink sink;
  // Declared after sink, which it refers to, and therefore destroyed before it.
  events::EventCapture capture{sink};
};

std::string unavailable(const std::expected<std::vector<GithubRepo>, issues::PrUnavailable>& r) {
  return r ? "ok" : nolm::json::to_string(r.error());
}

TEST_F(Github, WithoutGhOrSignedOutTheListingSaysWhy) {
  {
    // Nothing but an empty folder on PATH: no gh, and no shell to find one.
    ScopedEnv bare("PATH", (root / "empty").c_str());
    ScopedEnv no_system("NOLM_SYSTEM_PROGRAMS", (root / "empty").c_str());
    // The constructor's call came before PATH changed, so gh has to be forgotten again.
    harness::forget_gh();
    EXPECT_EQ(unavailable(run(github_repos())), R"({"kind":"no_cli"})");
  }
  // Debian's own gh with an empty configuration: signed out, nothing sent.
  ScopedEnv system("PATH", "/usr/bin:/bin");
  // gh can take a sign-in from its configuration folder or from either token variable, so all
  // three are replaced or cleared.
  ScopedEnv config("GH_CONFIG_DIR", (root / "gh-config").c_str());
  ScopedEnv token("GH_TOKEN", nullptr), token2("GITHUB_TOKEN", nullptr);
  harness::forget_gh();
  // gh words it otherwise when it thinks it runs under automation.
  for (const char* ci : {static_cast<const char*>(nullptr), "true"}) {
    SCOPED_TRACE(ci ? "CI=true" : "CI unset");
    ScopedEnv automation("CI", ci);
    EXPECT_EQ(unavailable(run(github_repos())), R"({"kind":"not_authenticated"})");
  }
}

TEST_F(Github, ReposWithALocalCheckoutComeFirstAProjectBeforeACloneFolder) {
  write_file(root / "repos.jsonl",
             "{\"slug\":\"acme/bravo\",\"description\":null}\n"
             "{\"slug\":\"acme/Alpha\",\"description\":\"first\"}\n"
             "{\"slug\":\"acme/charlie\",\"description\":null}\n"
             "{\"slug\":\"acme/delta\",\"description\":\"d\"}\n");
  // The checkout says acme/alpha where gh says acme/Alpha: the two are matched without regard to
  // case.
  fs::path project = checkout(root / "work" / "alpha", "acme/alpha");
  ASSERT_TRUE(run(add_project(project.string())));
  // A second checkout of the same repository, in the clone folder. The project at work/alpha must
  // win the path.
  checkout(home() / "nolm" / "alpha", "acme/alpha");
  fs::path delta = checkout(home() / "nolm" / "delta", "acme/delta");
  fs::create_directories(home() / "nolm" / "plain");
  auto repos = run(github_repos());
  ASSERT_TRUE(repos) << unavailable(repos);
  // Repositories with a path move to the front and both groups keep gh's order: bravo, Alpha,
  // charlie, delta becomes Alpha, delta, bravo, charlie.
  EXPECT_EQ(nolm::json::to_string(*repos),
            R"([{"slug":"acme/Alpha","description":"first","path":")" +
                fs::canonical(project).string() +
                R"("},{"slug":"acme/delta","description":"d","path":")" + delta.string() +
                R"("},{"slug":"acme/bravo","description":null,"path":null},)"
                R"({"slug":"acme/charlie","description":null,"path":null}])");

  // Objects follow one another with any white space between them, not only
  // a line feed.
  write_file(root / "repos.jsonl",
             "{\"slug\":\"acme/one\",\"description\":null} {\"slug\":\"acme/two\"}\n"
             "{\n  \"slug\": \"acme/three\",\n  \"description\": \"t\"\n}\n");
  repos = run(github_repos());
  ASSERT_TRUE(repos) << unavailable(repos);
  // acme/two came without a description key and is answered like one whose description is null.
  EXPECT_EQ(nolm::json::to_string(*repos),
            R"([{"slug":"acme/one","description":null,"path":null},)"
            R"({"slug":"acme/two","description":null,"path":null},)"
            R"({"slug":"acme/three","description":"t","path":null}])");

  // One unreadable object fails the whole answer; acme/x before it is not returned.
  write_file(root / "repos.jsonl", "{\"slug\":\"acme/x\"}\nnot json\n");
  std::string bad = unavailable(run(github_repos()));
  EXPECT_TRUE(bad.starts_with(R"({"kind":"other","detail":"could not read gh's answer: )")) << bad;
}

TEST_F(Github, ACloneSendsEveryLineMovesIntoPlaceAndBecomesAProject) {
  origin("acme/widgets");
  auto list = run(clone_github_repo("acme/widgets", sink));
  ASSERT_TRUE(list) << list.error();
  fs::path target = home() / "nolm" / "widgets";
  EXPECT_EQ(testing::read_file(target / "README"), "from acme/widgets\n");
  // The staging entry is gone because the finished clone was moved, not copied.
  EXPECT_FALSE(fs::exists(home() / "nolm" / ".cloning" / "widgets"));
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->at(0).path, fs::canonical(target).string());
  EXPECT_EQ(list->at(0).remote, "github.com/acme/widgets");
  std::vector<std::string> lines = progress();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("Cloning into")) << lines[0];
  // git's counters, each ended by a carriage return, arrive one by one.
  EXPECT_GT(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("Receiving objects"); }),
            1);

  // The same repository again, its owner in other letters: the folder is
  // taken as it is. (The name picks the folder, and Linux names differ by
  // case.)
  auto again = run(clone_github_repo("ACME/widgets", sink));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->size(), 1u);
  std::string log = testing::read_file(root / "gh-log");
  // The log holds a single line, from the first clone, so the second call did not start gh.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST_F(Github, RefusalsNameTheFolderAndTheSlug) {
  checkout(home() / "nolm" / "taken", "other/taken");
  fs::create_directories(home() / "nolm" / "plain");
  struct Case {
    std::string slug;
    std::string error;
  };
  // The first five slugs are refused for their form, the last two for what already stands in the
  // clone folder. The two texts differ by whether that folder has a GitHub origin to name.
  for (const Case& c : std::vector<Case>{
           {"a/b/c", "not a GitHub repository: a/b/c"},
           {"/name", "not a GitHub repository: /name"},
           {"owner/", "not a GitHub repository: owner/"},
           {"owner/..", "not a GitHub repository: owner/.."},
           {"-owner/name", "not a GitHub repository: -owner/name"},
           {"acme/taken",
            "~/nolm/taken already holds other/taken. Move it aside, or attach it by path."},
           {"acme/plain",
            "~/nolm/plain already exists and is not a clone of acme/plain. Move it aside, or "
            "attach it by path."},
       }) {
    EXPECT_EQ(error_of(run(clone_github_repo(c.slug, sink))), c.error) << c.slug;
  }
  EXPECT_FALSE(fs::exists(root / "gh-log")) << "gh never ran";
  // Letters of both cases, digits, ".", "_" and "-" pass the check (and
  // reach gh, which knows no such repository here).
  ScopedEnv fail("FAKE_GH_FAIL", "");
  // The failing gh gives no words of its own here, so the general text is answered.
  EXPECT_EQ(error_of(run(clone_github_repo("Ac-1.e_/W.2-x_", sink))), "gh repo clone failed");
}

TEST_F(Github, AFailedCloneKeepsOnlyTheLastLinesEndedByALineFeed) {
  // The doubled backslashes reach the fake as two-character escapes, and the expected lines below
  // show them turned into line ends and %% into a single sign.
  ScopedEnv fail("FAKE_GH_FAIL",
                 "Cloning into 'x'...\\none\\n10%%\\r20%%\\rtwo\\nthree\\nfour\\nfive\\nleft");
  // Six pieces end in a line feed and the last four of them make the error. 10% and 20% end in a
  // carriage return, so they count as progress alone, and "left" has no end and shows up in
  // neither.
  EXPECT_EQ(error_of(run(clone_github_repo("acme/widgets", sink))), "two\nthree\nfour\nfive");
  EXPECT_EQ(progress(), (std::vector<std::string>{"Cloning into 'x'...", "one", "10%", "20%", "two",
                                                  "three", "four", "five"}));
  EXPECT_TRUE(fs::exists(home() / "nolm" / ".cloning")) << "the staging folder stays";
}

TEST_F(Github, ALetterAcrossTheEndOfAStderrBlockStaysWhole) {
  // gh's standard error is read 4096 bytes at a time: "é" here spans the
  // first block's last byte and the second block's first.
  const std::string before(4095, 'a');
  // The octal escapes are the bytes c3 a9. 4095 letters and c3 fill the first block, and a9 opens
  // the second, so decoding block by block would break the letter in two.
  ScopedEnv fail("FAKE_GH_FAIL", (before + "\\303\\251 done\\n").c_str());
  EXPECT_EQ(error_of(run(clone_github_repo("acme/widgets", sink))), before + "\u00e9 done");
}

TEST_F(Github, ASecondCloneOfTheSameNameIsRefusedAndADroppedCloneEndsGh) {
  using namespace boost::asio::experimental::awaitable_operators;
  // acme/widgets gets no origin, since its gh hangs and is never meant to finish.
  origin("other/widgets");
  fs::path pid_file = root / "gh-pid";
  std::string second;
  {
    // The hanging gh leaves its process id in this file, whose appearance tells that the first
    // clone is under way.
    ScopedEnv hang("FAKE_GH_HANG", pid_file.c_str());
    // Waiting for the file makes sure the name is claimed before the second clone asks for it.
    auto meanwhile = [&]() -> asio::awaitable<void> {
      while (!fs::exists(pid_file)) co_await runtime::sleep_for(std::chrono::milliseconds(20));
      second = error_of(co_await clone_github_repo("other/widgets", sink));
    };
    auto both = [&]() -> asio::awaitable<void> {
      // An awaitable does not start until it is awaited, so both sides begin at the || below. It
      // ends as soon as one side succeeds and cancels the other: meanwhile returns with the
      // refusal, and the hanging clone is dropped.
      auto first = clone_github_repo("acme/widgets", sink);
      (void)co_await (std::move(first) || meanwhile());
    };
    runtime::block_on(both());
  }
  // The owners differ, but both slugs end in widgets, and the claim goes by the folder name.
  EXPECT_EQ(second, "~/nolm/widgets is already being cloned.");
  int pid = std::stoi(testing::read_file(pid_file));
  // Signal 0 sends nothing and just asks whether the process exists. A killed child that nobody
  // has waited for would still count as existing, so this also shows that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the dropped clone's gh was killed";
  // The name is free again.
  auto list = run(clone_github_repo("other/widgets", sink));
  // A claim left behind by the dropped clone would refuse this one.
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(testing::read_file(home() / "nolm" / "widgets" / "README"), "from other/widgets\n");
}

}  // namespace
}  // namespace nolm::projects
