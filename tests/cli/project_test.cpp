// Which project a request names: the repository's main checkout from any of
// its worktrees, or a typed path made absolute here (as typed for another
// machine).

#include <gtest/gtest.h>

#include <unistd.h>

#include "cli/process.h"
#include "cli/project.h"
#include "nolm_run.h"
#include "peers/fake_app.h"
#include "support/temp_dir.h"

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

}  // namespace
}  // namespace nolm::cli
