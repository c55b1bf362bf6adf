// Which project a request names: the repository's main checkout from any of
// its worktrees, or a typed path made absolute here (as typed for another
// machine).

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <memory>

#include "cli/git_files.h"
#include "cli/process.h"
#include "cli/project.h"
#include "nolm_run.h"
#include "peers/fake_app.h"
#include "support/temp_dir.h"

extern char** environ;

namespace nolm::cli {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

void git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git",         "-C", dir.string(),    "-c",
                                   "user.name=t", "-c", "user.email=t@t"};
  argv.insert(argv.end(), args.begin(), args.end());
  ASSERT_EQ(run_captured(argv).exit_code, 0) << args[0];
}

class InFolder {
 public:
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
  git(main, {"commit", "-q", "--allow-empty", "-m", "first"});
  git(main, {"worktree", "add", "-q", "-b", "work", (root / "wt").string()});
  git(root, {"init", "-q", "--bare", "bare.git"});
  fs::create_directories(root / "plain");
  struct Case {
    fs::path cwd;
    std::optional<std::string> expected;
  };
  for (const auto& c : std::vector<Case>{{main, main.string()},
                                         {main / "src", main.string()},
                                         {root / "wt", main.string()},
                                         {root / "bare.git", std::nullopt},
                                         {root / "plain", std::nullopt}}) {
    SCOPED_TRACE(c.cwd);
    InFolder in(c.cwd);
    ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", root.c_str());
    EXPECT_EQ(resolve_project_path(std::nullopt), c.expected);
  }
  InFolder in(main);
  ScopedEnv no_git("PATH", "/nonexistent");
  EXPECT_EQ(resolve_project_path(std::nullopt), std::nullopt);
}

void write_file(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// The checkout read from the files must be git's own answer wherever it is
// given, and it must be given in plain checkouts and linked worktrees.
TEST(ProjectPath, TheRepositorysFilesAnswerAsGitDoes) {
  // Only the variables a case sets: whatever git settings the run inherits are not the test's.
  std::vector<std::unique_ptr<ScopedEnv>> cleared;
  std::vector<std::string> inherited;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text = *entry;
    std::string name(text.substr(0, text.find('=')));
    if (name.starts_with("GIT_") || name == "SUDO_UID") inherited.push_back(name);
  }
  for (const auto& name : inherited)
    cleared.push_back(std::make_unique<ScopedEnv>(name.c_str(), nullptr));
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path home = root / "home";
  fs::create_directories(home);
  ScopedEnv home_env("HOME", home.c_str());
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  const fs::path app = root / "app";
  fs::create_directories(app / "src" / "deep");
  git(app, {"init", "-q", "-b", "main"});
  git(app, {"commit", "-q", "--allow-empty", "-m", "first"});
  git(app, {"worktree", "add", "-q", "-b", "work", (root / "wt").string()});
  fs::create_directories(root / "wt" / "sub");
  git(app,
      {"worktree", "add", "-q", "-b", "inner", (app / ".claude" / "worktrees" / "x").string()});
  // A worktree added through a linked folder name, and one with a relative gitdir.
  fs::create_directories(root / "real");
  fs::create_directory_symlink(root / "real", root / "linked");
  fs::create_directory_symlink(app, root / "app-link");
  git(root / "app-link",
      {"worktree", "add", "-q", "-b", "via-link", (root / "linked" / "wt").string()});
  git(app, {"worktree", "add", "-q", "-b", "relative", (root / "rel").string()});
  write_file(root / "rel" / ".git", "gitdir: ../app/.git/worktrees/rel\n");

  git(root, {"init", "-q", "--bare", "bare.git"});
  git(root, {"clone", "-q", (root / "bare.git").string(), "seed"});
  git(root / "seed", {"commit", "-q", "--allow-empty", "-m", "first"});
  git(root / "seed", {"push", "-q", "origin", "HEAD:main"});
  git(root / "bare.git", {"worktree", "add", "-q", (root / "bare-wt").string(), "main"});

  git(root, {"init", "-q", "-b", "main", "super"});
  git(root / "super", {"-c", "protocol.file.allow=always", "submodule", "add", "-q",
                       (root / "seed").string(), "sub"});

  // Configuration that makes git's answer differ from the folder layout.
  git(root, {"init", "-q", "-b", "main", "says-bare"});
  git(root / "says-bare", {"config", "core.bare", "true"});
  git(root, {"init", "-q", "-b", "main", "moved"});
  fs::create_directories(root / "moved-tree");
  git(root / "moved", {"config", "core.worktree", (root / "moved-tree").string()});
  git(root, {"init", "-q", "-b", "main", "included"});
  write_file(root / "included.inc", "[core]\n\tbare = true\n");
  git(root / "included", {"config", "include.path", (root / "included.inc").string()});
  git(root, {"init", "-q", "-b", "main", "odd-config"});
  write_file(root / "odd-config" / ".git" / "config",
             "[core]\n\trepositoryformatversion = 0\n\tbare = \"false\" ; said twice\n"
             "[remote \"o \\\"q\\\"\"]\n\turl = x # y\n[alias] st = status\n");
  git(root, {"init", "-q", "-b", "main", "broken-config"});
  write_file(root / "broken-config" / ".git" / "config", "[core\n\tbare = false\n");
  fs::create_directories(root / "account-include");
  write_file(root / "account-include" / ".gitconfig",
             "[include]\n\tpath = " + (root / "included.inc").string() + "\n");

  // A ".git" that is a link, one that names nothing, a folder inside ".git".
  git(root, {"init", "-q", "-b", "main", "--separate-git-dir", (root / "elsewhere.git").string(),
             "separate"});
  fs::create_directories(root / "link-git");
  fs::create_directory_symlink(app / ".git", root / "link-git" / ".git");
  fs::create_directories(root / "dangling");
  write_file(root / "dangling" / ".git", "gitdir: " + (root / "nothing").string() + "\n");
  fs::create_directories(root / "empty-git" / ".git");
  fs::create_directories(root / "plain");

  // Another account's repository, where this test may make one.
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    git(root, {"init", "-q", "-b", "main", "theirs"});
    for (const auto& entry : fs::recursive_directory_iterator(root / "theirs"))
      ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::lchown((root / "theirs").c_str(), 65534, 65534), 0);
  }

  struct Case {
    fs::path cwd;
    bool plain;  // the files must answer
    std::vector<std::pair<const char*, std::string>> env = {};
  };
  std::vector<Case> cases = {
      {app, true},
      {app / "src" / "deep", true},
      {root / "wt", true},
      {root / "wt" / "sub", true},
      {app / ".claude" / "worktrees" / "x", true},
      {root / "app-link" / "src", true},
      {root / "linked" / "wt", true},
      {root / "rel", true},
      {root / "odd-config", true},
      {app, true, {{"GIT_SSL_CAINFO", "/etc/ssl/certs/ca-certificates.crt"}}},
      {root / "bare.git", false},
      {root / "bare.git" / "refs", false},
      {root / "bare-wt", false},
      {root / "super" / "sub", false},
      {root / "super", true},
      {root / "says-bare", false},
      {root / "moved", false},
      {root / "moved-tree", false},
      {root / "included", false},
      {root / "broken-config", false},
      {app, false, {{"HOME", (root / "account-include").string()}}},
      {root / "separate", false},
      {root / "link-git", false},
      {root / "dangling", false},
      {root / "empty-git", false},
      {app / ".git" / "refs", false},
      {root / "plain", false},
      {app, false, {{"GIT_DIR", (root / "bare.git").string()}}},
      {app, false, {{"GIT_CEILING_DIRECTORIES", root.string()}}},
      {app / "src", false, {{"GIT_DISCOVERY_ACROSS_FILESYSTEM", "1"}}},
      {app, false, {{"PATH", "/nonexistent"}}},
      {app, false, {{"PATH", ""}}},
      {app, false, {{"SUDO_UID", "1000"}}},
  };
  if (as_root) cases.push_back({root / "theirs", false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd.string() + (c.env.empty() ? "" : " " + std::string(c.env[0].first)));
    InFolder in(c.cwd);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env)
      env.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
    const auto by_git = main_checkout_by_git();
    const auto by_files = main_checkout_from_files();
    EXPECT_TRUE(by_files || !c.plain);
    if (by_files) {
      EXPECT_EQ(by_files->path, by_git);
    }
    EXPECT_EQ(resolve_project_path(std::nullopt), by_git);
  }
}

TEST(ProjectPath, ATypedPathIsMadeAbsoluteHere) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "home" / "code" / "app");
  fs::create_directories(root / "work" / "here");
  fs::create_directories(root / "work" / "sibling");
  fs::create_symlink(root / "work" / "sibling", root / "link");
  ScopedEnv home("HOME", (root / "home").c_str());
  InFolder in(root / "work" / "here");
  struct Case {
    std::string typed;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {"~", (root / "home").string()},
           {"~/code/app", (root / "home" / "code" / "app").string()},
           {"~/not/yet", (root / "home" / "not" / "yet").string()},
           {"~x", (root / "work" / "here" / "~x").string()},
           {".", (root / "work" / "here").string()},
           {"../sibling/", (root / "work" / "sibling").string()},
           {"./new/../later", (root / "work" / "here" / "later").string()},
           {(root / "link").string(), (root / "work" / "sibling").string()},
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
    auto run = testing::run_nolm(
        {"--machine", "box", "session", "ls", "--project", typed},
        {.env = {{"NOLM_ENDPOINT", (dir / "nolm.sock").string()}}, .cwd = dir.path()});
    EXPECT_EQ(run.status, 0) << run.err;
  }
  EXPECT_EQ(
      app.requests(),
      (std::vector<std::string>{
          R"({"v":12,"cmd":"on_machine","machine":"box","request":{"cmd":"list_sessions","all":false,"projectPath":"~","parentSessionId":null}})"
          "\n",
          R"({"v":12,"cmd":"on_machine","machine":"box","request":{"cmd":"list_sessions","all":false,"projectPath":"code/app","parentSessionId":null}})"
          "\n"}));
}

// A listing of every project names none, run from inside a repository or
// not; the repository still scopes the listing without --all.
TEST(ProjectPath, OnlyAListingOfOneProjectNamesIt) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path main = root / "app";
  fs::create_directories(main);
  git(main, {"init", "-q", "-b", "main"});
  git(main, {"commit", "-q", "--allow-empty", "-m", "first"});
  git(main, {"worktree", "add", "-q", "-b", "work", (root / "wt").string()});
  constexpr const char* kListed = R"({"status":"listed","sessions":[]})"
                                  "\n";
  testing::FakeApp app(root / "nolm.sock", {.answers = {kListed, kListed, kListed}});
  ASSERT_TRUE(app.ready());
  struct Case {
    std::vector<std::string> args;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {{"session", "ls"},
       R"({"v":6,"cmd":"list_sessions","all":false,"projectPath":")" + main.string() +
           R"(","parentSessionId":null})"
           "\n"},
      {{"session", "ls", "--all", "--json"},
       R"({"v":6,"cmd":"list_sessions","all":true,"projectPath":null,"parentSessionId":null})"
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
  EXPECT_EQ(app.requests(), sent);
}

}  // namespace
}  // namespace nolm::cli
