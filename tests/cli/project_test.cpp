// Which project a request names: the repository's main checkout from any of
// its worktrees, or a typed path made absolute here (as typed for another
// machine).

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>

#include "cli/process.h"
#include "cli/project.h"
#include "nolm_run.h"
#include "peers/fake_app.h"
#include "support/temp_dir.h"

// The tests check how a project path is found, by calling resolve_project_path() in this process
// and by reading what the real program sends to a FakeApp. The direct calls depend on the current
// folder and the environment, which InFolder and ScopedEnv change for one scope. Both are shared
// by the whole process, so these tests cannot run side by side in threads. The repositories are
// made with the installed git, and expected paths start from a canonical root because the results
// are compared as text.
extern char** environ;

namespace nolm::cli {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Runs one git command in dir with a fixed identity, so that commits work without any user
// settings. The ASSERT leaves only this function: a failed step is reported, but the calling test
// goes on.
void git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git",         "-C", dir.string(),    "-c",
                                   "user.name=t", "-c", "user.email=t@t"};
  // The command comes last because -C and -c are options of git itself and have to stand before
  // it.
  argv.insert(argv.end(), args.begin(), args.end());
  ASSERT_EQ(run_captured(argv).exit_code, 0) << args[0];
}

// Changes the process's current folder for one scope. Declared after the TempDir it enters, it is
// undone first, so the folder is no longer the current one when it is removed.
class InFolder {
 public:
  // old_ is set before the body runs, so it holds the folder from before the change.
  explicit InFolder(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InFolder() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(ProjectPath, TheMainCheckoutOfTheCurrentRepository) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path main = root / "app";
  fs::create_directories(main / "src");
  git(main, {"init", "-q", "-b", "main"});
  // A worktree needs a commit to check out, so the empty one has to come before worktree add.
  git(main, {"commit", "-q", "--allow-empty", "-m", "first"});
  git(main, {"worktree", "add", "-q", "-b", "work", (root / "wt").string()});
  git(root, {"init", "-q", "--bare", "bare.git"});
  fs::create_directories(root / "plain");
  struct Case {
    fs::path cwd;
    std::optional<std::string> expected;
  };
  // A subfolder and a linked worktree both lead to the main checkout. A bare repository has no
  // checkout and a plain folder no repository, so both give no value.
  for (const auto& c : std::vector<Case>{{main, main.string()},
                                         {main / "src", main.string()},
                                         {root / "wt", main.string()},
                                         {root / "bare.git", std::nullopt},
                                         {root / "plain", std::nullopt}}) {
    SCOPED_TRACE(c.cwd);
    InFolder in(c.cwd);
    // Keeps git from searching above the plain folder, so a repository that happens to hold the
    // temporary folder cannot be found.
    ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", root.c_str());
    EXPECT_EQ(resolve_project_path(std::nullopt), c.expected);
  }
  InFolder in(main);
  // With no git to be found in PATH the answer is no value, even inside a good checkout.
  ScopedEnv no_git("PATH", "/nonexistent");
  EXPECT_EQ(resolve_project_path(std::nullopt), std::nullopt);
}

// git's own answer in every layout, also where the folders alone would
// say otherwise (a repository configured bare, core.worktree, a submodule,
// GIT_DIR, a worktree added through a linked folder).
TEST(ProjectPath, GitsOwnAnswerInEveryLayout) {
  // Only the variables a case sets: whatever git settings the run inherits are not the test's.
  std::vector<std::unique_ptr<ScopedEnv>> cleared;
  // Names are gathered first and cleared afterwards, because unsetting a variable changes the very
  // list being walked.
  std::vector<std::string> inherited;
  // environ is declared outside the namespaces at the top, since a declaration inside one would
  // name a different variable.
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text = *entry;
    std::string name(text.substr(0, text.find('=')));
    if (name.starts_with("GIT_")) inherited.push_back(name);
  }
  for (const auto& name : inherited)
    cleared.push_back(std::make_unique<ScopedEnv>(name.c_str(), nullptr));
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path home = root / "home";
  fs::create_directories(home);
  // HOME is an empty folder, XDG_CONFIG_HOME is cleared and the system file is switched off, which
  // leaves the repositories' own settings. GIT_CONFIG_NOSYSTEM begins with GIT_ too, so it has to
  // be set after the clearing above.
  ScopedEnv home_env("HOME", home.c_str());
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  ScopedEnv no_system("GIT_CONFIG_NOSYSTEM", "1");
  const fs::path app = root / "app";
  fs::create_directories(app / "src" / "deep");
  git(app, {"init", "-q", "-b", "main"});
  git(app, {"commit", "-q", "--allow-empty", "-m", "first"});
  git(app, {"worktree", "add", "-q", "-b", "work", (root / "wt").string()});
  fs::create_directories(root / "wt" / "sub");
  // A worktree that lies inside the main checkout, where walking up the folders would pass through
  // both.
  git(app,
      {"worktree", "add", "-q", "-b", "inner", (app / ".claude" / "worktrees" / "x").string()});
  fs::create_directories(root / "real");
  fs::create_directory_symlink(root / "real", root / "linked");
  fs::create_directory_symlink(app, root / "app-link");
  git(root / "app-link",
      {"worktree", "add", "-q", "-b", "via-link", (root / "linked" / "wt").string()});

  git(root, {"init", "-q", "--bare", "bare.git"});
  git(root, {"clone", "-q", (root / "bare.git").string(), "seed"});
  git(root / "seed", {"commit", "-q", "--allow-empty", "-m", "first"});
  // Gives the bare repository its first commit, which its worktree needs. HEAD:main works whatever
  // git called the first branch in seed.
  git(root / "seed", {"push", "-q", "origin", "HEAD:main"});
  git(root / "bare.git", {"worktree", "add", "-q", (root / "bare-wt").string(), "main"});
  git(root, {"init", "-q", "-b", "main", "super"});
  // Newer git refuses to clone a submodule from a local path unless the file protocol is allowed.
  git(root / "super", {"-c", "protocol.file.allow=always", "submodule", "add", "-q",
                       (root / "seed").string(), "sub"});
  git(root, {"init", "-q", "-b", "main", "says-bare"});
  git(root / "says-bare", {"config", "core.bare", "true"});
  git(root, {"init", "-q", "-b", "main", "moved"});
  fs::create_directories(root / "moved-tree");
  git(root / "moved", {"config", "core.worktree", (root / "moved-tree").string()});

  struct Case {
    fs::path cwd;
    std::optional<fs::path> expected;
    // Empty unless a case sets it, and then applied only for that case.
    std::vector<std::pair<const char*, std::string>> env = {};
  };
  // A worktree of a bare repository has no main checkout to name. With core.worktree set, the
  // answer is still moved, and moved-tree itself belongs to no repository. For the submodule it is
  // the git folder kept under super, not the checkout super/sub. GIT_DIR outweighs the current
  // folder: inside app it points to the bare repository, so there is no value.
  const std::vector<Case> cases = {
      {app / "src" / "deep", app},
      {root / "wt" / "sub", app},
      {app / ".claude" / "worktrees" / "x", app},
      {root / "app-link" / "src", app},
      {root / "linked" / "wt", app},
      {root / "bare.git", std::nullopt},
      {root / "bare-wt", std::nullopt},
      {root / "says-bare", std::nullopt},
      {root / "moved", root / "moved"},
      {root / "moved-tree", std::nullopt},
      {root / "super" / "sub", root / "super" / ".git" / "modules" / "sub"},
      {app, std::nullopt, {{"GIT_DIR", (root / "bare.git").string()}}},
      {app, std::nullopt, {{"PATH", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd.string() + (c.env.empty() ? "" : " " + std::string(c.env[0].first)));
    InFolder in(c.cwd);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env)
      env.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
    // Turned into text because resolve_project_path() gives a string, not a path.
    std::optional<std::string> expected;
    if (c.expected) expected = c.expected->string();
    EXPECT_EQ(resolve_project_path(std::nullopt), expected);
  }
}

TEST(ProjectPath, ATypedPathIsMadeAbsoluteHere) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "home" / "code" / "app");
  fs::create_directories(root / "work" / "here");
  fs::create_directories(root / "work" / "sibling");
  // The link points two levels down, so following it and then taking ".." would end somewhere else
  // than dropping the two parts from the text.
  fs::create_symlink(root / "work" / "sibling", root / "link");
  ScopedEnv home("HOME", (root / "home").c_str());
  InFolder in(root / "work" / "here");
  struct Case {
    std::string typed;
    std::string expected;
  };
  // Only "~" alone or before a slash means the home folder; "~x" is an ordinary name in the
  // current one. The path need not exist, and a trailing slash is dropped. The text alone is
  // worked on: link/../work gives work under the root, where following the link to work/sibling
  // would give work/work.
  for (const auto& c : std::vector<Case>{
           {"~", (root / "home").string()},
           {"~/code/app", (root / "home" / "code" / "app").string()},
           {"~/not/yet", (root / "home" / "not" / "yet").string()},
           {"~x", (root / "work" / "here" / "~x").string()},
           {".", (root / "work" / "here").string()},
           {"../sibling/", (root / "work" / "sibling").string()},
           {"./new/../later", (root / "work" / "here" / "later").string()},
           // Named as typed: a link is not followed.
           {(root / "link").string(), (root / "link").string()},
           {(root / "link" / ".." / "work").string(), (root / "work").string()},
       }) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(resolve_project_path(fs::path(c.typed)), c.expected);
  }
}

// With --machine the path means something only there: it goes as typed.
TEST(ProjectPath, AnotherMachineGetsThePathAsTyped) {
  TempDir dir;
  testing::FakeApp app(dir / "nolm.sock", {.answers = {R"({"status":"listed","sessions":[]})"
                                                       "\n"}});
  ASSERT_TRUE(app.ready());
  for (const char* typed : {"~", "code/app"}) {
    // The arguments reach the program without a shell in between, so "~" arrives as it is and any
    // change to it would be the program's own.
    auto run = testing::run_nolm(
        {"--machine", "box", "session", "ls", "--project", typed},
        {.env = {{"NOLM_ENDPOINT", (dir / "nolm.sock").string()}}, .cwd = dir.path()});
    EXPECT_EQ(run.status, 0) << run.err;
  }
  // The version stands only in the outer request; the inner one has none.
  EXPECT_EQ(
      app.requests(),
      (std::vector<std::string>{
          R"({"v":12,"cmd":"on_machine","machine":"box","request":{"cmd":"list_sessions","all":false,"projectPath":"~","parentSessionId":null}})"
          "\n",
          R"({"v":12,"cmd":"on_machine","machine":"box","request":{"cmd":"list_sessions","all":false,"projectPath":"code/app","parentSessionId":null}})"
          "\n"}));
}

// Every listing names the project it resolves, with --all too: the app
// decides what --all lists.
TEST(ProjectPath, EveryListingNamesTheProjectItResolves) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path main = root / "app";
  fs::create_directories(main);
  git(main, {"init", "-q", "-b", "main"});
  git(main, {"commit", "-q", "--allow-empty", "-m", "first"});
  git(main, {"worktree", "add", "-q", "-b", "work", (root / "wt").string()});
  constexpr const char* kListed = R"({"status":"listed","sessions":[]})"
                                  "\n";
  // One answer for each of the three runs below.
  testing::FakeApp app(root / "nolm.sock", {.answers = {kListed, kListed, kListed}});
  ASSERT_TRUE(app.ready());
  struct Case {
    std::vector<std::string> args;
    std::string sent;
  };
  // Without --project the worktree wt leads to the main checkout app. A typed "." stays wt: a
  // typed path is made absolute but not traced to its repository. --json changes nothing in the
  // request.
  const std::vector<Case> cases = {
      {{"session", "ls"},
       R"({"v":6,"cmd":"list_sessions","all":false,"projectPath":")" + main.string() +
           R"(","parentSessionId":null})"
           "\n"},
      {{"session", "ls", "--all", "--json"},
       R"({"v":6,"cmd":"list_sessions","all":true,"projectPath":")" + main.string() +
           R"(","parentSessionId":null})"
           "\n"},
      {{"session", "ls", "--all", "--project", "."},
       R"({"v":6,"cmd":"list_sessions","all":true,"projectPath":")" + (root / "wt").string() +
           R"(","parentSessionId":null})"
           "\n"},
  };
  for (const auto& c : cases) {
    auto run = testing::run_nolm(
        c.args, {.env = {{"NOLM_ENDPOINT", (root / "nolm.sock").string()}}, .cwd = root / "wt"});
    EXPECT_EQ(run.status, 0) << run.err;
  }
  std::vector<std::string> sent;
  for (const auto& c : cases) sent.push_back(c.sent);
  // Compared once after all runs, so a missing, extra or reordered request fails as well.
  EXPECT_EQ(app.requests(), sent);
}

}  // namespace
}  // namespace nolm::cli
