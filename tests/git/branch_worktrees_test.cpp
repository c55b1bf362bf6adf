// Fetching branches and commits and the worktrees on a branch or a pull
// request's head, against a bare repository on disk as origin; a remote that
// never answers is a loopback listener that stays silent.

#include "git/branch_worktrees.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "git/remote_urls.h"
#include "git/repo_queries.h"
#include "git/worktrees.h"
#include "platform/child_path.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace nolm::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nolm::testing::commit_file;
using nolm::testing::git_in;
using nolm::testing::read_file;
using nolm::testing::run;
using nolm::testing::TempDir;
using nolm::testing::write_file;

// Takes connections (the kernel completes them) and never says a word.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one at bind. Tests running side by side
    // therefore do not clash.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    // Reads back the port chosen by the kernel, which is known only after bind.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // Closing ends the silence, so the listener has to stay in scope while git is meant to hang on
  // it.
  ~SilentListener() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/silent.git"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class BranchWorktreesTest : public ::testing::Test {
 protected:
  BranchWorktreesTest() : repos_(nolm::testing::make_origin_and_clone(dir_.path())) {}
  const fs::path& project() const { return repos_.project; }
  const fs::path& scratch() const { return repos_.scratch; }
  // Where a worktree of this name is expected, by the same directory function the code under test
  // provides.
  fs::path folder(const std::string& name) const { return claude_worktrees_dir(project()) / name; }
  // Derived from origin's path just as a pull request's repository is named, so that it matches
  // the remote in project().
  std::string origin_identity() const { return repo_slug_from_remote(repos_.origin.string()); }
  // A snapshot of each ref with its object. Equal text before and after a call shows that no ref
  // was made, moved or dropped.
  std::string refs() const {
    return git_in(project(), {"for-each-ref", "--format=%(refname) %(objectname)"});
  }
  // A commit on origin's `branch` (made from main), not yet fetched here.
  std::string push_to_origin(const std::string& branch, const std::string& file) {
    // -B starts the branch from main again on each call, so a second push to "feature" is a
    // sibling of the first commit and not its child. That is why the push needs -f. For "main"
    // itself the commit moves scratch's main, and later branches start from there.
    git_in(scratch(), {"checkout", "-q", "-B", branch, "main"});
    auto id = commit_file(scratch(), file, file);
    git_in(scratch(), {"push", "-q", "-f", "origin", branch});
    return id;
  }
  std::string head_of(const fs::path& dir) { return git_in(dir, {"rev-parse", "HEAD"}); }
  // Gives the literal "HEAD" when the worktree is detached, which the tests below rely on.
  std::string branch_of(const fs::path& dir) {
    return git_in(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
  }
  // Uses origin as the pull request's repository and leaves detach at its default.
  Result<BranchWorktree> add_pr(const std::string& name, const std::string& branch,
                                bool allow_ahead = false) {
    return run(add_pr_worktree(project(), name, {branch, origin_identity(), allow_ahead}));
  }
  // Has to be declared before repos_: members are initialised in declaration order, and repos_ is
  // built inside this directory.
  TempDir dir_;
  nolm::testing::OriginAndClone repos_;
};

TEST_F(BranchWorktreesTest, RefreshDefaultBase) {
  // Moves main on origin only, so the clone's origin/main is out of date until the refresh fetches
  // it.
  const std::string newer = push_to_origin("main", "newer");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(refresh_default_base(project())), "origin/main");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(git_in(project(), {"rev-parse", "origin/main"}), newer);

  // A remote that never answers: the limit passes, the line says so, the
  // last fetched state stands.
  SilentListener silent;
  git_in(project(), {"remote", "set-url", "origin", silent.url()});
  ::testing::internal::CaptureStderr();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(refresh_default_base(project(), 300ms)), "origin/main");
  // A loose bound for a 300ms limit: it allows for a slow machine and still shows that the wait
  // was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[fetch] origin/main in " + project().string() +
                " timed out, starting from it as last fetched\n");
  // A fetch that was cut off must neither move nor remove the ref.
  EXPECT_EQ(git_in(project(), {"rev-parse", "origin/main"}), newer);

  // A remote that fails: its error is logged.
  git_in(project(), {"remote", "set-url", "origin", (dir_.path() / "nowhere.git").string()});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(refresh_default_base(project())), "origin/main");
  std::string failed = ::testing::internal::GetCapturedStderr();
  // Only the start is compared, since git's own error text follows.
  EXPECT_EQ(failed.rfind("[fetch] origin/main in " + project().string() +
                             ", starting from it as last fetched: ",
                         0),
            0u)
      << failed;

  // A default branch of another remote is answered without fetching.
  git_in(project(), {"update-ref", "refs/remotes/up/main", "HEAD"});
  // origin still points at a repository that does not exist, so any attempt to fetch from it would
  // log a line; the empty output shows there was none.
  git_in(project(), {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/up/main"});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(refresh_default_base(project(), 300ms)), "up/main");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // A repository without a remote has no default base, which is an empty answer and not an error.
  TempDir lone;
  nolm::testing::init_repo(lone.path());
  EXPECT_EQ(run(refresh_default_base(lone.path())), std::nullopt);
}

TEST_F(BranchWorktreesTest, ResolveBaseRef) {
  push_to_origin("fetched", "f");
  push_to_origin("remote-only", "r");
  git_in(project(), {"fetch", "-q", "origin", "fetched"});
  // Makes sure origin/fetched exists however the clone's refspec is set. The clone then knows
  // "fetched" already, while "remote-only" can be found only by asking origin.
  git_in(project(), {"update-ref", "refs/remotes/origin/fetched", "FETCH_HEAD"});
  git_in(project(), {"tag", "v1"});
  // v1 exists but is a tag, so it does not count as a base. The last three would read as an option
  // or a refspec if they reached git unchecked.
  const std::pair<const char*, bool> cases[] = {
      {"main", true},        {"fetched", true},
      {"remote-only", true}, {"v1", false},
      {"nothing", false},    {"-f", false},
      {"a:b", false},        {"--upload-pack=touch x", false},
  };
  for (auto [name, known] : cases) EXPECT_EQ(run(resolve_base_ref(project(), name)), known) << name;
  // "x" is the file that `touch x` would leave if git had taken the name as its --upload-pack
  // option.
  EXPECT_FALSE(fs::exists(project() / "x"));
}

TEST_F(BranchWorktreesTest, EnsureCommitFetchesWhatOnlyOriginHas) {
  const std::string only_there = push_to_origin("elsewhere", "e");
  // Confirms that the commit is missing here at first; otherwise the test could pass without any
  // fetch.
  ASSERT_FALSE(
      nolm::testing::git_result(project(), {"cat-file", "-e", only_there}).status.success());
  // A ref that resolves locally comes back as it was given, not as a commit id.
  EXPECT_EQ(run(ensure_commit(project(), "main")), "main");
  EXPECT_EQ(run(ensure_commit(project(), only_there)), only_there);
  // The fetch holds the commit under a temporary ref below refs/nolm/, which must be gone once the
  // call returns.
  EXPECT_EQ(git_in(project(), {"for-each-ref", "refs/nolm/"}), "");
  EXPECT_EQ(run(ensure_commit(project(), "elsewhere")), only_there);  // a branch name of origin

  auto missing = run(ensure_commit(project(), "no-such-branch"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind(
                "could not fetch no-such-branch from origin — push it, then try again: ", 0),
            0u)
      << missing.error();
  // The failed fetch has to clean up as well.
  EXPECT_EQ(git_in(project(), {"for-each-ref", "refs/nolm/"}), "");

  const std::string before = refs();
  // These are refused by their form alone, and the unchanged refs show that none of them had an
  // effect. The fourth would overwrite the local main if it were used as a refspec.
  for (const char* hostile :
       {"-f", "--upload-pack=touch x", "a:b", "refs/heads/x:refs/heads/main", "a b"}) {
    auto refused = run(ensure_commit(project(), hostile));
    ASSERT_FALSE(refused) << hostile;
    EXPECT_EQ(refused.error(), std::string(hostile) + " is not a commit id or a ref name");
  }
  EXPECT_EQ(refs(), before);
  EXPECT_FALSE(fs::exists(project() / "x"));
}

// The temporary ref is dropped as a read (no optional locks), whether the
// fetch found the commit or not: a wrapper first on PATH notes each
// update-ref with the variable it was given and runs the real git.
TEST_F(BranchWorktreesTest, EnsureCommitDropsItsTemporaryRefAsARead) {
  const std::string only_there = push_to_origin("elsewhere", "e");
  const char* inherited = getenv("PATH");
  ASSERT_NE(inherited, nullptr);
  // Copied at once, because the pointer from getenv may not survive the setenv below.
  const std::string path = inherited;
  // The real git has to be found before PATH changes; looked up afterwards, the wrapper would find
  // and run itself.
  const auto found = platform::find_on_path("git", path);
  ASSERT_TRUE(found);
  const std::string real_git = found->string();
  const fs::path bin = scratch().parent_path() / "wrapped-bin";
  const fs::path seen = scratch().parent_path() / "update-refs";
  fs::create_directories(bin);
  // `${GIT_OPTIONAL_LOCKS-unset}` prints "unset" only when the variable is missing, so that
  // differs from an empty value. The wrapper takes note only when update-ref is git's first
  // argument. exec passes the real git's output and exit status through unchanged.
  write_file(bin / "git",
             "#!/bin/sh\n"
             "if [ \"$1\" = update-ref ]; then echo \"locks=${GIT_OPTIONAL_LOCKS-unset} "
             "$*\" >> \"" +
                 seen.string() +
                 "\"; fi\n"
                 "exec \"" +
                 real_git + "\" \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  auto fetched = run(ensure_commit(project(), only_there));
  auto missing = run(ensure_commit(project(), "no-such-branch"));
  // Put back before any check, so the git_in call at the end runs the real git. No assertion
  // stands between the two setenv calls, so nothing can return early with the wrapper still in
  // place.
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(fetched, only_there);
  EXPECT_FALSE(missing);
  const std::string lines = read_file(seen);
  // One deletion for each call, the successful and the failed one.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
  std::istringstream each(lines);
  for (std::string line; std::getline(each, line);)
    EXPECT_EQ(line.rfind("locks=0 update-ref -d refs/nolm/fetch/", 0), 0u) << line;
  EXPECT_EQ(git_in(project(), {"for-each-ref", "refs/nolm/"}), "");
}

TEST_F(BranchWorktreesTest, PullRequestWorktrees) {
  // Only on origin: the local branch is made and tracks it.
  const std::string tip = push_to_origin("feature", "f1");
  auto fresh = add_pr("w1", "feature");
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_FALSE(fresh->detached);
  EXPECT_EQ(branch_of(folder("w1")), "feature");
  EXPECT_EQ(head_of(folder("w1")), tip);
  // `@{u}` is the branch's upstream, so this shows that tracking was set up and not just that the
  // commit matches.
  EXPECT_EQ(git_in(project(), {"rev-parse", "--abbrev-ref", "feature@{u}"}), "origin/feature");

  // Checked out elsewhere (here, in w1): detached at the fetched commit.
  const std::string newer = push_to_origin("feature", "f2");
  auto elsewhere = add_pr("w2", "feature");
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  // Git does not check out one branch in two worktrees, and the branch in w1 must not move under
  // its user, so w2 gets the commit without the branch.
  EXPECT_TRUE(elsewhere->detached);
  EXPECT_EQ(head_of(folder("w2")), newer);
  EXPECT_EQ(branch_of(folder("w2")), "HEAD");

  // Asked to detach (another session works on the branch): detached even
  // where no worktree has it, and the branch is left alone.
  const std::string other = push_to_origin("other", "o1");
  auto asked = run(add_pr_worktree(project(), "w3",
                                   {.branch = "other", .repo = origin_identity(), .detach = true}));
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_TRUE(asked->detached);
  EXPECT_EQ(head_of(folder("w3")), other);
  EXPECT_EQ(branch_of(folder("w3")), "HEAD");
  // A detached worktree does not count as having the branch.
  EXPECT_FALSE(run(worktree_for_branch(project(), "other")));
}

TEST_F(BranchWorktreesTest, APullRequestBranchBehindAheadOrAbsent) {
  // Behind: "-B" moves it to the fetched commit, with its upstream.
  git_in(project(), {"branch", "behind"});
  const std::string tip = push_to_origin("behind", "b1");
  auto moved = add_pr("w1", "behind");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_FALSE(moved->detached);
  EXPECT_EQ(git_in(project(), {"rev-parse", "behind"}), tip);
  EXPECT_EQ(git_in(project(), {"rev-parse", "--abbrev-ref", "behind@{u}"}), "origin/behind");

  // Ahead: kept as it is with allow-ahead, refused without.
  push_to_origin("ahead", "a1");
  // The full refspec creates origin/ahead, which the local branch then starts from.
  git_in(project(), {"fetch", "-q", "origin", "+refs/heads/ahead:refs/remotes/origin/ahead"});
  git_in(project(), {"branch", "ahead", "origin/ahead"});
  git_in(project(), {"checkout", "-q", "ahead"});
  const std::string mine = commit_file(project(), "mine", "x");
  // Leaves the branch again, because one that is checked out would take the detached path and the
  // comparison of commits would not be tested.
  git_in(project(), {"checkout", "-q", "main"});
  auto refused = add_pr("w2", "ahead");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "your local ahead has commits origin/ahead does not — likely an older copy of the pull "
            "request. "
            "Rename it (git branch -m ahead ahead-old) or delete it, then start the task again");
  // The refusal comes before any worktree is made, so nothing is left to clean up.
  EXPECT_FALSE(fs::exists(folder("w2")));
  auto kept = add_pr("w3", "ahead", true);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_FALSE(kept->detached);
  // The worktree stands on the local commit, not on origin's, yet the next check shows the
  // upstream is still origin/ahead.
  EXPECT_EQ(head_of(folder("w3")), mine);
  EXPECT_EQ(git_in(project(), {"rev-parse", "--abbrev-ref", "ahead@{u}"}), "origin/ahead");

  auto no_remote =
      run(add_pr_worktree(project(), "w4", {"ahead", "github.com/someone/else", false}));
  // The repository is matched against the remotes the clone already has. The refusal asks the user
  // to add one and does not do so itself.
  ASSERT_FALSE(no_remote);
  EXPECT_EQ(no_remote.error(),
            "no remote in " + project().string() +
                " points at github.com/someone/else — add one (git remote add upstream "
                "<its url>), then start the task again");
  // The branch is neither here nor on origin, so the message ends with git's own reason, which is
  // not compared.
  auto gone = add_pr("w5", "never-pushed");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().rfind("could not fetch never-pushed from origin: ", 0), 0u)
      << gone.error();
}

TEST_F(BranchWorktreesTest, HostileBranchesNeverReachGit) {
  // Makes "feature" a real branch on origin, so the bad worktree names below are refused for their
  // own form and not for a missing branch.
  push_to_origin("feature", "f");
  const std::string before = refs();
  // Both ways of adding a worktree have to refuse the same names with the same words.
  for (const char* hostile :
       {"-f", "--upload-pack=touch x", "a:b", "refs/heads/x:refs/heads/main", "a..b"}) {
    auto pr = add_pr("w1", hostile);
    ASSERT_FALSE(pr) << hostile;
    EXPECT_EQ(pr.error(), std::string(hostile) + " is not a branch name");
    auto branch = run(add_branch_worktree(project(), "w1", hostile));
    ASSERT_FALSE(branch) << hostile;
    EXPECT_EQ(branch.error(), std::string(hostile) + " is not a branch name");
  }
  // The name becomes a folder under the worktrees directory, so a parent path, an absolute path
  // and a leading dot are refused.
  for (const char* name : {"../x", "/etc/x", ".hidden"}) {
    auto pr = add_pr(name, "feature");
    ASSERT_FALSE(pr);
    EXPECT_EQ(pr.error(), "'" + std::string(name) + "' is not a usable worktree name");
  }
  EXPECT_EQ(refs(), before);
  EXPECT_FALSE(fs::exists(project() / "x"));
  // Not even the parent directory may be made for a refused request.
  EXPECT_FALSE(fs::exists(claude_worktrees_dir(project())));
}

TEST_F(BranchWorktreesTest, AFetchThatNeverAnswersIsCutOff) {
  SilentListener silent;
  // The remote is found by the slug of its URL, and the error then gives its local name, "slow".
  git_in(project(), {"remote", "add", "slow", silent.url()});
  auto cut = run(add_pr_worktree(project(), "w1",
                                 {"feature", repo_slug_from_remote(silent.url()), false}, 300ms));
  ASSERT_FALSE(cut);
  // The limit is given in whole seconds, so 300ms reads as 1s.
  EXPECT_EQ(cut.error(),
            "fetching feature from slow took over 1s; check that remote, then try again");
}

TEST_F(BranchWorktreesTest, BranchWorktrees) {
  // Only on the remote.
  const std::string tip = push_to_origin("shared", "s");
  git_in(project(), {"fetch", "-q", "origin"});
  auto remote_only = run(add_branch_worktree(project(), "w1", "shared"));
  ASSERT_TRUE(remote_only) << remote_only.error();
  EXPECT_FALSE(remote_only->detached);
  // No local "shared" existed, so the new branch starts at the fetched commit.
  EXPECT_EQ(head_of(folder("w1")), tip);

  // The remote copy was deleted: the local branch is used.
  push_to_origin("gone", "g");
  git_in(project(), {"fetch", "-q", "origin"});
  git_in(project(), {"branch", "--track", "gone", "origin/gone"});
  // Deleted from the other clone, so project() still holds a stale origin/gone. The fetch fails,
  // and the local branch has to serve instead.
  git_in(scratch(), {"push", "-q", "origin", "--delete", "gone"});
  auto fallback = run(add_branch_worktree(project(), "w2", "gone"));
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_FALSE(fallback->detached);
  EXPECT_EQ(branch_of(folder("w2")), "gone");

  // Checked out here with extra local commits: detached at the local tip.
  const std::string mine = commit_file(project(), "mine", "x");  // on main, ahead of origin/main
  // main is checked out in the project itself, so w3 has to be detached. It stands on the local
  // tip because that commit is not on origin, and using origin/main would leave it out.
  auto detached = run(add_branch_worktree(project(), "w3", "main"));
  ASSERT_TRUE(detached) << detached.error();
  EXPECT_TRUE(detached->detached);
  EXPECT_EQ(head_of(folder("w3")), mine);

  // Local only, no remote copy at all.
  git_in(project(), {"branch", "solo"});
  auto solo = run(add_branch_worktree(project(), "w4", "solo"));
  ASSERT_TRUE(solo) << solo.error();
  EXPECT_EQ(branch_of(folder("w4")), "solo");

  // Nowhere: the remote's answer, or without a remote the local refusal.
  auto nowhere = run(add_branch_worktree(project(), "w5", "nowhere"));
  ASSERT_FALSE(nowhere);
  // Compared in full, so the text after the colon has to be git's own message, unchanged.
  EXPECT_EQ(
      nowhere.error(),
      "could not fetch nowhere from origin: fatal: couldn't find remote ref refs/heads/nowhere");
  // Without a remote there is nothing to ask, so the answer names both places searched. The name
  // w5 can be used again because the failed call left no worktree.
  git_in(project(), {"remote", "remove", "origin"});
  auto no_remote = run(add_branch_worktree(project(), "w5", "nowhere"));
  ASSERT_FALSE(no_remote);
  EXPECT_EQ(no_remote.error(),
            "there is no branch nowhere in " + project().string() + " or on its remote");
}

}  // namespace
}  // namespace nolm::git
