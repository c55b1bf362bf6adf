// Session worktrees: their layout and readers, picking a name, adding one
// from a base, lock holders, and removal, on real repositories.

#include "git/worktrees.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace nolm::git {
namespace {

namespace fs = std::filesystem;
using nolm::testing::commit_file;
using nolm::testing::git_in;
using nolm::testing::read_file;
using nolm::testing::run;
using nolm::testing::TempDir;
using nolm::testing::write_file;

TEST(WorktreeLayoutTest, FoldersAndNames) {
  EXPECT_EQ(claude_worktrees_dir("/p"), fs::path("/p/.claude/worktrees"));
  EXPECT_EQ(worktree_path("/p", "brisk-teal-harbor"), "/p/.claude/worktrees/brisk-teal-harbor");
  EXPECT_EQ(worktree_name("n"), "worktree-n");
  // Each name breaks a rule of its own: a separator, a leading dot or dash, "..", white space, or
  // no text at all. The message quotes the name unchanged, even with a newline in it.
  for (const char* hostile :
       {"../x", "/etc/x", ".hidden", "", "a/b", "a..b", "-f", "a b", "a\nb"}) {
    auto refused = worktree_path("/p", hostile);
    ASSERT_FALSE(refused) << hostile;
    EXPECT_EQ(refused.error(), "'" + std::string(hostile) + "' is not a usable worktree name");
  }
  // The longest usable name has 64 characters; 65 is refused.
  EXPECT_FALSE(worktree_path("/p", std::string(65, 'a')));
  EXPECT_TRUE(worktree_path("/p", std::string(64, 'a')));
}

// A name is what follows "worktree-" in a local branch, or in a remote branch once the remote's
// name is cut off. So refs/remotes/up/worktree-b/c gives "b/c", with its slash kept. White space
// around a line is dropped and duplicates stay, hence "a" twice. Tags, a remote ref without a
// branch part and a bare "worktree-" give nothing.
TEST(WorktreeLayoutTest, NamesInUseFromBranches) {
  const std::string listing =
      "refs/heads/worktree-a\n refs/remotes/origin/worktree-a \nrefs/heads/worktree-\n"
      "refs/tags/worktree-t\nrefs/remotes/lonely\nrefs/heads/other\nrefs/remotes/up/worktree-b/c";
  EXPECT_EQ(worktree_names_in_use(listing), (std::vector<std::string>{"a", "a", "b/c"}));
}

// Only a direct child of the project's worktrees folder counts. Doubled slashes, "." and a
// trailing slash make no difference, but a path with ".." is turned down even where it would lead
// back to the same place.
TEST(WorktreeLayoutTest, IsAgentWorktree) {
  const std::pair<const char*, bool> cases[] = {
      {"/p/.claude/worktrees/x", true},
      {"/p/.claude/worktrees/x/", true},
      {"/p//.claude/./worktrees/x", true},
      {"/p/.claude/worktrees", false},
      {"/p/.claude/worktrees/", false},
      {"/p/.claude/worktrees/x/y", false},
      {"/p/.claude/worktrees/../worktrees/x", false},
      {"/p/.claude/worktrees/..", false},
      {"/q/.claude/worktrees/x", false},
      {"x", false},
  };
  for (auto [path, agent] : cases) EXPECT_EQ(is_agent_worktree("/p", path), agent) << path;
}

TEST(WorktreeLayoutTest, LockReasonsAndTheirProcess) {
  // Blank lines separate the entries. The "why" entry has carriage returns and extra spaces, which
  // must not end up in the path or the reason, and the last entry ends without a newline.
  const std::string listing =
      "worktree /r\nHEAD 1\nbranch refs/heads/main\n\n"
      "worktree /r/.claude/worktrees/bare\nHEAD 2\nlocked\n\n"
      "worktree /r/.claude/worktrees/why\r\nlocked  held by x (pid 42)  \r\n\n"
      "worktree /r/.claude/worktrees/free\nHEAD 3";
  // An empty reason means locked with none given, while nullopt means not locked or not listed.
  // Callers have to keep the two apart.
  EXPECT_EQ(worktree_lock_reason(listing, "/r/.claude/worktrees/bare"), "");
  EXPECT_EQ(worktree_lock_reason(listing, "/r/.claude/worktrees/why"), "held by x (pid 42)");
  EXPECT_EQ(worktree_lock_reason(listing, "/r/.claude/worktrees/free"), std::nullopt);
  EXPECT_EQ(worktree_lock_reason(listing, "/r"), std::nullopt);
  EXPECT_EQ(worktree_lock_reason(listing, "/elsewhere"), std::nullopt);

  // The number is read from after "(pid " up to the first character that is no digit, so "(pid
  // 7abc" gives 7 without a closing bracket. 4294967295 is the largest value 32 bits can hold, and
  // one more gives no pid instead of wrapping round to 0.
  const std::pair<const char*, std::optional<uint32_t>> pids[] = {
      {"held (pid 12)", 12u},
      {"(pid 4294967295)", 4294967295u},
      {"(pid 4294967296)", std::nullopt},
      {"(pid )", std::nullopt},
      {"(pid x1)", std::nullopt},
      {"a (pid 7abc", 7u},
      {"pid 7", std::nullopt},
      {"", std::nullopt},
  };
  for (auto [reason, pid] : pids) EXPECT_EQ(lock_pid(reason), pid) << reason;
}

// The match ignores case and looks for a phrase anywhere in git's message. A permission error says
// nothing about the worktree being gone, so it must not match.
TEST(WorktreeLayoutTest, MissingWorktreeErrors) {
  EXPECT_TRUE(is_missing_worktree_error("fatal: '/x' is not a working tree"));
  EXPECT_TRUE(is_missing_worktree_error("fatal: Validation Failed, cannot remove working tree"));
  EXPECT_TRUE(is_missing_worktree_error("'/x' NOT A VALID DIRECTORY"));
  EXPECT_FALSE(is_missing_worktree_error("fatal: permission denied"));
}

class WorktreesTest : public ::testing::Test {
 protected:
  WorktreesTest() : repos_(nolm::testing::make_origin_and_clone(dir_.path())) {}
  const fs::path& project() const { return repos_.project; }
  fs::path folder(const std::string& name) const { return claude_worktrees_dir(project()) / name; }
  // Lists every ref with the object it points at, so two equal listings mean that no ref was made,
  // moved or deleted in between.
  std::string refs() const {
    return git_in(project(), {"for-each-ref", "--format=%(refname) %(objectname)"});
  }
  // Folds the result into one string so that a table can hold names and errors alike. The "ok " in
  // front keeps a picked name from passing for a message.
  std::string pick(std::optional<std::string> wanted, std::set<std::string> in_use = {}) {
    auto picked = run(pick_worktree_name(project(), std::move(wanted), std::move(in_use),
                                         [] { return std::string("generated"); }));
    return picked ? "ok " + *picked : picked.error();
  }
  // Declared before repos_ because members are initialised in this order, and the repositories are
  // built inside this folder.
  TempDir dir_;
  nolm::testing::OriginAndClone repos_;
};

TEST_F(WorktreesTest, PickWorktreeName) {
  // A name only a remote branch uses.
  git_in(repos_.scratch, {"push", "-q", "origin", "main:worktree-remote"});
  // The push went from the scratch clone to origin, so the project has a ref for the branch only
  // after this fetch.
  git_in(project(), {"fetch", "-q", "origin"});
  git_in(project(), {"branch", "worktree-local"});
  // Just a folder, with no branch and no worktree known to git. It is enough to block the name,
  // with a message of its own.
  fs::create_directories(folder("here"));
  struct Case {
    std::optional<std::string> wanted;
    std::set<std::string> in_use;
    std::string answer;
  };
  // A wanted name is refused for any of four reasons besides its form: the caller's set, a remote
  // branch, a local branch or an existing folder. A wanted name that fails is reported and not
  // swapped for a generated one.
  const Case cases[] = {
      {"fresh", {}, "ok fresh"},
      {"taken", {"taken"}, "a session is already using the worktree name 'taken'"},
      {"remote", {}, "a session is already using the worktree name 'remote'"},
      {"local", {}, "a session is already using the worktree name 'local'"},
      {"here", {}, "a worktree named 'here' already exists at " + folder("here").string()},
      {"../x", {}, "'../x' is not a usable worktree name"},
      {"/etc/x", {}, "'/etc/x' is not a usable worktree name"},
      {".hidden", {}, "'.hidden' is not a usable worktree name"},
      {std::nullopt, {}, "ok generated"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pick(c.wanted, c.in_use), c.answer) << c.wanted.value_or("-");

  // The generator offers the same taken name each time, so the search has to stop by count, after
  // exactly 16 calls.
  int calls = 0;
  auto none = run(pick_worktree_name(project(), std::nullopt, {"generated"}, [&] {
    ++calls;
    return std::string("generated");
  }));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "could not find an unused worktree name after 16 attempts");
  EXPECT_EQ(calls, 16);
  // The 16th may still be free.
  calls = 0;
  // Calls 1 to 15 return "taken" and call 16 returns "free", so a search that gave up one attempt
  // early would fail here.
  auto last = run(pick_worktree_name(project(), std::nullopt, {"taken"}, [&] {
    return ++calls < 16 ? std::string("taken") : std::string("free");
  }));
  EXPECT_EQ(last, "free");
  EXPECT_FALSE(fs::exists(folder("fresh")));  // picking changes nothing
}

TEST_F(WorktreesTest, AddWorktreeFromABase) {
  const std::string head = git_in(project(), {"rev-parse", "HEAD"});
  // The base only says where to start. The worktree gets a new branch named after it, at the same
  // commit as "main".
  auto made = run(add_worktree(project(), "w1", "main"));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, folder("w1").string());
  EXPECT_EQ(git_in(*made, {"rev-parse", "--abbrev-ref", "HEAD"}), "worktree-w1");
  EXPECT_EQ(git_in(*made, {"rev-parse", "HEAD"}), head);
  // Git fails on @{u} when a branch has no upstream, so this shows that the new branch does not
  // track its base.
  EXPECT_EQ(
      nolm::testing::git_result(*made, {"rev-parse", "--abbrev-ref", "@{u}"}).status.success(),
      false);

  // Taken after the first worktree was made, so its branch is part of the state that the refusals
  // below must leave alone.
  const std::string before = refs();
  // The list mixes option-like text, refspecs and a plain unknown name. The longer refspec would
  // move "main" if a fetch or push took it as one, which the comparison of refs would show.
  for (const char* hostile :
       {"-f", "--upload-pack=touch x", "a:b", "refs/heads/x:refs/heads/main", "nope"}) {
    auto refused = run(add_worktree(project(), "w2", hostile));
    ASSERT_FALSE(refused) << hostile;
    EXPECT_EQ(refused.error(),
              std::string(hostile) + " is not a branch, tag or commit in this repository");
  }
  auto bad_name = run(add_worktree(project(), "../x", "main"));
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error(), "'../x' is not a usable worktree name");
  EXPECT_EQ(refs(), before);
  EXPECT_FALSE(fs::exists(project() / "x"));
  EXPECT_FALSE(fs::exists(folder("w2")));
}

// A session's worktree leaves the project's status as it was: the worktrees
// folder goes once into the repository's own info/exclude, whatever it held,
// and nothing is committed.
TEST_F(WorktreesTest, WorktreesStayOutOfTheProjectsStatus) {
  const fs::path exclude = project() / ".git/info/exclude";
  // The last line has no newline on purpose. The added entry must still start on a line of its
  // own, or it would join "*.log" and spoil both patterns.
  write_file(exclude, "# mine\n*.log");
  // No worktree made: nothing changes.
  ASSERT_FALSE(run(add_worktree(project(), "w0", "nope")));
  EXPECT_EQ(read_file(exclude), "# mine\n*.log");
  const std::string head = git_in(project(), {"rev-parse", "HEAD"});
  // The expected content is the same after w1 and w2, so the second worktree must find the line
  // already there and not add another.
  for (const char* name : {"w1", "w2"}) {
    ASSERT_TRUE(run(add_worktree(project(), name, "main"))) << name;
    // The option overrides any setting that hides submodule changes, so an empty answer is not the
    // result of such a setting.
    EXPECT_EQ(git_in(project(), {"status", "--porcelain", "--ignore-submodules=none"}), "");
    EXPECT_EQ(read_file(exclude), "# mine\n*.log\n/.claude/worktrees/\n") << name;
  }
  // Adding everything would stage the worktrees as repositories inside the repository if the
  // exclude line did not work.
  git_in(project(), {"add", "-A"});
  EXPECT_EQ(git_in(project(), {"status", "--porcelain"}), "");
  EXPECT_EQ(git_in(project(), {"rev-parse", "HEAD"}), head);
}

// Where the line goes and what it says: a project that is a folder inside
// its repository, one that is itself a linked worktree (git reads only the
// common directory's exclude), and one whose own rules ignore the folder.
TEST(WorktreeExcludeTest, SubfoldersLinkedWorktreesAndRulesOfTheProjectsOwn) {
  TempDir dir;
  struct Case {
    std::string what;
    std::string folder;   // the project, below the repository
    std::string linked;   // the project as a linked worktree of the repository there
    std::string ignore;   // the repository's .gitignore
    std::string exclude;  // the common exclude afterwards; "-" for none made
  };
  // The line is anchored at the repository's root, so a project in a subfolder has its own path in
  // front. An exclude line is a glob pattern, so "*" and "[" in a folder name get a backslash to
  // stand for themselves: "sub dir*[x]" becomes "sub dir\*\[x]". Where the .gitignore already
  // covers the folder, no exclude file is made.
  const Case cases[] = {
      {"top", "", "", "", "/.claude/worktrees/\n"},
      {"subfolder", "sub dir*[x]/inner", "", "", "/sub dir\\*\\[x]/inner/.claude/worktrees/\n"},
      {"linked", "", "linked", "", "/.claude/worktrees/\n"},
      {"ignored", "", "", ".claude/\n", "-"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a numbered repository of its own, so an exclude file from one cannot affect
    // the next.
    const fs::path repo = dir / std::to_string(++n);
    nolm::testing::init_repo(repo);
    commit_file(repo, "README", "hi\n");
    if (!c.ignore.empty()) commit_file(repo, ".gitignore", c.ignore);
    fs::path project = repo;
    if (!c.folder.empty()) {
      commit_file(repo, c.folder + "/file", "x\n");
      project = repo / c.folder;
    }
    if (!c.linked.empty()) {
      // The linked worktree lies beside the repository, as "3linked" for the third case. Inside
      // it, the folder would show up as untracked and spoil the status check.
      project = dir / (std::to_string(n) + c.linked);
      git_in(repo, {"worktree", "add", "-q", "-b", c.linked, project.string()});
    }
    // With the info folder gone, the call has to create both the folder and the file.
    fs::remove_all(repo / ".git/info");  // a repository made without git's templates
    ASSERT_TRUE(run(add_worktree(project, "w", "main")));
    ASSERT_TRUE(fs::is_directory(project / ".claude/worktrees/w"));
    // The project and the repository are asked separately, because a linked worktree and the main
    // one each have a status of their own.
    EXPECT_EQ(git_in(project, {"status", "--porcelain"}), "");
    EXPECT_EQ(git_in(repo, {"status", "--porcelain"}), "");
    if (c.exclude == "-") {
      EXPECT_FALSE(fs::exists(repo / ".git/info/exclude"));
    } else {
      EXPECT_EQ(read_file(repo / ".git/info/exclude"), c.exclude);
    }
    if (!c.linked.empty()) {
      EXPECT_FALSE(fs::exists(repo / ".git/worktrees" / c.linked / "info"));
    }
  }
}

// The pid of a process that has ended.
uint32_t ended_pid() {
  // The shell expands $$ to its own pid, so the number belongs to a process that has nothing to do
  // but print it.
  auto out = runtime::run_capture({"sh", "-c", "echo $$"}, runtime::Environment::current());
  return static_cast<uint32_t>(std::stoul(out->stdout_text));
}

TEST_F(WorktreesTest, RemoveWorktree) {
  ASSERT_TRUE(run(add_worktree(project(), "w1", "main")));
  // Outside the worktrees folder, or through "..": refused, nothing run.
  for (const fs::path& outside : {project() / "w1", folder("w1") / "..", folder("x") / ".." / "w1",
                                  claude_worktrees_dir(project())}) {
    // "w1/.." leads to the worktrees folder itself, and "x/../w1" leads to the real worktree yet
    // is refused for its "..". The right branch name is passed each time, so the path alone causes
    // the refusal.
    auto refused = run(remove_worktree(project(), outside, "worktree-w1"));
    ASSERT_FALSE(refused) << outside;
    EXPECT_EQ(refused.error(),
              outside.string() + " is not a worktree Nolm created, so it will not be removed");
  }
  EXPECT_TRUE(fs::exists(folder("w1")));

  // Locked by a live process (this one): refused.
  const std::string live = "nolm session (pid " + std::to_string(::getpid()) + ")";
  // The reason carries the "(pid N)" form that lock_pid reads. The test's own pid is certain to be
  // running during the check.
  git_in(project(), {"worktree", "lock", "--reason", live, folder("w1").string()});
  EXPECT_EQ(run(worktree_lock_holder(project(), folder("w1"))), live);
  auto held = run(remove_worktree(project(), folder("w1"), "worktree-w1"));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), "that worktree is in use by another session (" + live + ")");
  EXPECT_TRUE(fs::exists(folder("w1")));

  // Locked by a process that has ended: unlocked and removed with its branch.
  git_in(project(), {"worktree", "unlock", folder("w1").string()});
  // Git will not lock a worktree that is locked already, so the first lock had to be taken off
  // before this one.
  git_in(project(), {"worktree", "lock", "--reason",
                     "old (pid " + std::to_string(ended_pid()) + ")", folder("w1").string()});
  // The lock is still in place, but a holder is reported only while its process runs.
  EXPECT_EQ(run(worktree_lock_holder(project(), folder("w1"))), std::nullopt);
  // The value says whether the branch was deleted too, not whether the removal worked; a failed
  // removal is an error, as above.
  EXPECT_EQ(run(remove_worktree(project(), folder("w1"), "worktree-w1")), true);
  EXPECT_FALSE(fs::exists(folder("w1")));
  EXPECT_EQ(git_in(project(), {"branch", "--list", "worktree-w1"}), "");
}

TEST_F(WorktreesTest, RemoveAWorktreeDeletedByHand) {
  ASSERT_TRUE(run(add_worktree(project(), "w1", "main")));
  // Git still has the worktree on record after this. The record must go as well, or git would go
  // on treating the branch as checked out there.
  fs::remove_all(folder("w1"));
  EXPECT_EQ(run(remove_worktree(project(), folder("w1"), "worktree-w1")), true);
  EXPECT_EQ(git_in(project(), {"branch", "--list", "worktree-w1"}), "");
  EXPECT_EQ(git_in(project(), {"worktree", "list", "--porcelain"}).find(folder("w1").string()),
            std::string::npos);
  // A worktree on an existing branch: the folder goes, the branch stays.
  git_in(project(), {"branch", "kept"});
  git_in(project(), {"worktree", "add", "-q", folder("w2").string(), "kept"});
  // The branch asked for, "worktree-w2", does not exist, so none is deleted and the answer is
  // false. The branch that the folder was really on is left alone.
  EXPECT_EQ(run(remove_worktree(project(), folder("w2"), "worktree-w2")), false);
  EXPECT_FALSE(fs::exists(folder("w2")));
  EXPECT_NE(git_in(project(), {"branch", "--list", "kept"}), "");
  // A worktree that was never there counts as removed: the call succeeds, and with no branch given
  // the value is false.
  EXPECT_EQ(run(remove_worktree(project(), folder("w3"), std::nullopt)), false);
}

}  // namespace
}  // namespace nolm::git
