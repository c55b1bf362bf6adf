// Snapshots through a private index, and the diffs and file texts against
// a baseline, on real repositories.

#include "git/snapshots.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <optional>
#include <vector>

#include "base/uuid.h"
#include "shared/process_table.h"

#include "support/git_repo.h"
#include "support/temp_dir.h"

// Takes snapshots of real repositories as git trees, then compares such trees to list changed
// files and read both sides of a file. A snapshot goes through a private index in the temporary
// folder, so the tests watch that folder, the repository's own index and the tree that comes out.
// The first fixture redirects TMPDIR and makes the repository; the second adds a baseline tree and
// a set of edits on top. The environment declared here is handed to the processes that one test
// starts.
extern char** environ;

namespace nolm::git {
namespace {

namespace fs = std::filesystem;
using nolm::testing::commit_file;
using nolm::testing::git_in;
using nolm::testing::read_file;
using nolm::testing::run;
using nolm::testing::TempDir;
using nolm::testing::write_file;
using namespace std::string_literals;

// The temporary folder of the snapshots is one of the test's own, so what
// is left in it can be seen.
class SnapshotsTest : public ::testing::Test {
 protected:
  // dir_ is built before this body runs, which tmp() and repo() need. TMPDIR must be set before
  // the first snapshot looks for its temporary folder.
  SnapshotsTest() {
    const char* old = getenv("TMPDIR");
    // Copied into a string because the pointer from getenv may no longer hold after setenv.
    if (old) old_tmp_ = old;
    fs::create_directories(tmp());
    setenv("TMPDIR", tmp().c_str(), 1);
    nolm::testing::init_repo(repo());
  }
  ~SnapshotsTest() override {
    // The variable belongs to the whole process, so later tests would inherit a folder that is
    // gone. If it was not set before, it is removed, as an empty value is not the same as none.
    if (old_tmp_)
      setenv("TMPDIR", old_tmp_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  fs::path tmp() const { return dir_.path() / "tmp"; }
  // Lies beside tmp(), not above it, so a private index can't show up as an untracked file of the
  // repository.
  fs::path repo() const { return dir_.path() / "repo"; }
  bool tmp_is_empty() const { return fs::is_empty(tmp()); }
  // Gives the paths in a tree, with folders walked through, in git's order.
  std::vector<std::string> files_of(const std::string& tree) {
    auto listed = git_in(repo(), {"ls-tree", "-r", "--name-only", tree});
    std::vector<std::string> out;
    // The last name may have no line feed behind it, so the end of the text ends it too. "a\nb"
    // gives "a" and "b", then at is 4, past the size of 3. An empty listing runs once and adds
    // nothing.
    for (size_t at = 0; at <= listed.size();) {
      size_t end = listed.find('\n', at);
      if (end == std::string::npos) end = listed.size();
      if (end > at) out.push_back(listed.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  // Moves a file's time into the past, so tests can fix an order by age without waiting.
  void set_mtime(const std::string& path, int seconds_ago) {
    fs::last_write_time(repo() / path,
                        fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
  }

  TempDir dir_;
  std::optional<std::string> old_tmp_;
};

TEST_F(SnapshotsTest, ASnapshotHoldsTheFolderAndLeavesTheIndexAlone) {
  commit_file(repo(), ".gitignore", "ignored\n");
  commit_file(repo(), "kept", "one\n");
  write_file(repo() / "kept", "two\n");
  write_file(repo() / "untracked", "new\n");
  write_file(repo() / "ignored", "secret\n");
  // Status first: it refreshes the index itself.
  const std::string status_before = git_in(repo(), {"status", "--porcelain"});
  // Read after the status call, since that call may itself rewrite the index; the later comparison
  // is byte for byte.
  const std::string index_before = read_file(repo() / ".git" / "index");

  auto tree = run(snapshot_worktree(repo()));
  ASSERT_TRUE(tree);
  // The uncommitted and the untracked file are in the tree, the ignored one is not.
  EXPECT_EQ(files_of(*tree), (std::vector<std::string>{".gitignore", "kept", "untracked"}));
  EXPECT_EQ(git_in(repo(), {"cat-file", "-p", *tree + ":kept"}), "two");
  EXPECT_EQ(read_file(repo() / ".git" / "index"), index_before);
  EXPECT_EQ(git_in(repo(), {"status", "--porcelain"}), status_before);
  EXPECT_TRUE(tmp_is_empty());
}

// An edit in the same second as the index was written, keeping the size,
// is only seen by git's content check of "racy" entries, which compares the
// file with the index file's time: the private copy must keep that time.
TEST_F(SnapshotsTest, AnEditInTheIndexsLastSecondIsInTheSnapshot) {
  // Setting a file's times back still moves its change time, which can't be set. With this option
  // on, git would notice the edit by that alone and the case would never arise.
  git_in(repo(), {"config", "core.trustctime", "false"});
  const fs::path file = repo() / "same-size";
  // Written ten seconds ago, so the snapshot's copy is made well after it.
  write_file(file, "small = 1\n");
  set_mtime("same-size", 10);
  git_in(repo(), {"add", "--", "same-size"});
  git_in(repo(), {"commit", "-q", "-m", "same size"});
  struct stat added {};
  ASSERT_EQ(::stat(file.c_str(), &added), 0);
  // Has the same length as the first text, so the size gives nothing away either.
  write_file(file, "small = 2\n");
  // The file's time back to what the index holds, and the index written in
  // that same instant.
  const struct timespec times[2] = {added.st_mtim, added.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const fs::path index = repo() / ".git" / "index";
  // An entry whose file time is not older than the index is not trusted, and git reads the file. A
  // private copy with a fresh time would make the entry look settled, and the snapshot would hold
  // "small = 1".
  ASSERT_EQ(::utimensat(AT_FDCWD, index.c_str(), times, 0), 0);

  auto tree = run(snapshot_worktree(repo()));
  ASSERT_TRUE(tree);
  EXPECT_EQ(git_in(repo(), {"cat-file", "-p", *tree + ":same-size"}), "small = 2");
}

TEST_F(SnapshotsTest, ASnapshotWhileAnotherProcessHoldsTheIndexLock) {
  commit_file(repo(), "a", "one\n");
  write_file(repo() / "b", "two\n");
  const std::string index_before = read_file(repo() / ".git" / "index");
  // While this file exists git refuses to write the repository's index. The snapshot must succeed
  // all the same, because it writes only to its private one, and must leave the lock in place.
  write_file(repo() / ".git" / "index.lock", "held");
  auto tree = run(snapshot_worktree(repo()));
  ASSERT_TRUE(tree);
  EXPECT_EQ(files_of(*tree), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read_file(repo() / ".git" / "index.lock"), "held");
  EXPECT_EQ(read_file(repo() / ".git" / "index"), index_before);
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(SnapshotsTest, ARepositoryWithoutAnIndexYet) {
  write_file(repo() / "x", "1");
  write_file(repo() / "y", "2");
  // Makes sure of the starting point: nothing has been added yet, so there is no index to copy.
  // The snapshot must start from an empty one and not create the repository's own.
  ASSERT_FALSE(fs::exists(repo() / ".git" / "index"));
  auto tree = run(snapshot_worktree(repo()));
  ASSERT_TRUE(tree);
  EXPECT_EQ(files_of(*tree), (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(fs::exists(repo() / ".git" / "index"));
}

TEST_F(SnapshotsTest, AFailedSnapshotLeavesNoTemporaryIndex) {
  const fs::path plain = dir_.path() / "plain";  // not inside the temporary folder
  fs::create_directories(plain);
  // Outside any repository git's own failure is what standard error tells.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(snapshot_worktree(plain)), std::nullopt);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("[snapshot err] git add -A: "), std::string::npos) << said;
  EXPECT_TRUE(tmp_is_empty());
  // The add fails inside a repository: an unreadable file.
  commit_file(repo(), "a", "one\n");
  write_file(repo() / "locked", "x");
  fs::permissions(repo() / "locked", fs::perms::none);
  // The mode doesn't stop root, for whom the add would succeed; the check is then left out instead
  // of failing.
  if (::access((repo() / "locked").c_str(), R_OK) != 0) {  // root reads anything
    EXPECT_EQ(run(snapshot_worktree(repo())), std::nullopt);
    EXPECT_TRUE(tmp_is_empty());
  }
  fs::permissions(repo() / "locked", fs::perms::owner_all);
}

// The private index's path goes to git as text: a temporary folder whose
// name is not UTF-8 gives no snapshot, and leaves nothing in it.
TEST_F(SnapshotsTest, ATemporaryFolderThatIsNotTextGivesNoSnapshot) {
  commit_file(repo(), "a", "one\n");
  // The byte 0xff never occurs in UTF-8, while a Linux file name may hold it.
  const fs::path odd = dir_.path() / "tmp\xff";
  fs::create_directories(odd);
  setenv("TMPDIR", odd.c_str(), 1);
  EXPECT_EQ(run(snapshot_worktree(repo())), std::nullopt);
  EXPECT_TRUE(fs::is_empty(odd));
  setenv("TMPDIR", tmp().c_str(), 1);
  // The same repository works again with the usual folder, so the failure came from the folder's
  // name alone.
  EXPECT_NE(run(snapshot_worktree(repo())), std::nullopt);
}

// A private index's name for its maker: what a snapshot gives.
std::string index_name(pid_t pid, std::uint64_t start_ticks) {
  return "nolm-index-" + std::to_string(pid) + "-" + std::to_string(start_ticks) + "-" +
         to_string(new_uuid_v7());
}

// Private indexes left in the temporary folder by a process that ended
// during its snapshot go at a later start; those of a process still
// running, those written since this process started and anything else
// stay.
TEST_F(SnapshotsTest, PrivateIndexesOfEndedProcessesGoAndNothingElse) {
  // Read from the process table, so that the names below can match this process exactly or miss it
  // by one tick.
  const auto own = shared::process_start_time(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(own);
  pid_t ended = 0;
  {
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    ASSERT_EQ(::posix_spawn(&ended, "/bin/true", nullptr, nullptr, argv, environ), 0);
    // Until it is waited for, an ended child still has its entry in the process table, and its
    // index would not count as left behind.
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  }
  pid_t running = 0;
  char* sleep_argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(::posix_spawn(&running, "/bin/sleep", nullptr, nullptr, sleep_argv, environ), 0);
  // Ends the sleeping child however the test is left, also when an ASSERT returns early. The wait
  // after the kill clears its process entry.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{running};
  std::optional<std::uint64_t> running_ticks;
  // Tries up to 200 times to read the child's start time, and stops at the first answer.
  for (int i = 0; i < 200 && !running_ticks; ++i) {
    running_ticks = shared::process_start_time(static_cast<std::uint32_t>(running));
  }
  ASSERT_TRUE(running_ticks);

  // A row is a plain file with an old time unless it says otherwise, so most rows give only name
  // and outcome.
  enum Kind { File, Link, Folder };
  struct Case {
    const char* what;
    std::string name;
    bool goes;
    bool written_before_start = true;
    Kind kind = File;
  };
  // Used twice, alone and with ".lock" behind it, since git puts its lock file next to the index
  // it writes.
  const std::string stale = index_name(ended, 12345);
  // Three rows go: the ended maker's index, its lock file, and one with this process's id but a
  // start time one tick off, which means an earlier process had the id. Each other row fails just
  // one condition, so a condition that is dropped shows up as a file wrongly removed.
  const std::vector<Case> cases = {
      {"its maker ended", stale, true},
      {"git's lock file beside it", stale + ".lock", true},
      {"its maker's id now another process's", index_name(::getpid(), *own + 1), true},
      {"this process's own", index_name(::getpid(), *own), false},
      {"a running maker's", index_name(running, *running_ticks), false},
      {"written since this process started", index_name(ended, 12346), false, false},
      {"the older name without a maker", "nolm-index-" + to_string(new_uuid_v7()), false},
      {"not a uuid", "nolm-index-12-34-0123", false},
      {"another name", "index-" + to_string(new_uuid_v7()), false},
      {"a link", index_name(ended, 12347), false, true, Link},
      {"a folder", index_name(ended, 12348), false, true, Folder},
  };
  const fs::path target = dir_.path() / "target";
  write_file(target, "kept");
  // Well before this test process started, which is what the check on a file's age compares with.
  const auto hour_ago = std::chrono::system_clock::now() - std::chrono::hours(1);
  const timespec old_time{static_cast<time_t>(std::chrono::system_clock::to_time_t(hour_ago)), 0};
  size_t going = 0;
  for (const Case& c : cases) {
    const fs::path path = tmp() / c.name;
    if (c.kind == File) write_file(path, "DIRC");
    if (c.kind == Link) fs::create_symlink(target, path);
    if (c.kind == Folder) fs::create_directory(path);
    if (c.written_before_start) {
      const timespec times[2] = {old_time, old_time};
      // Without the last flag the time would go to the link's target. The link itself would look
      // new and stay for that reason, not because it is a link.
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << c.what;
    }
    // A true adds 1, so the count follows the table: three with the rows as they are.
    going += c.goes;
  }
  EXPECT_EQ(remove_stale_snapshot_indexes(), going);
  for (const Case& c : cases) {
    std::error_code ec;
    // Looks at the entry itself, not at what a link points to, so a removed link can't be mistaken
    // for one that stayed.
    EXPECT_EQ(fs::exists(fs::symlink_status(tmp() / c.name, ec)), !c.goes) << c.what;
  }
  // Neither the link nor the file behind it may be touched.
  EXPECT_EQ(read_file(target), "kept");
}

// A fake git that notes the mode of the index file it is handed.
TEST_F(SnapshotsTest, TheTemporaryIndexIsPrivate) {
  // Runs with the real git, because the index whose path the script gives out must exist.
  commit_file(repo(), "a", "one\n");
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  const fs::path seen = dir_.path() / "seen";
  // The script answers the calls a snapshot makes: the path of the index, the add, where it writes
  // down the file's mode, and a made-up tree id. Any other call prints nothing and succeeds.
  write_file(bin / "git",
             "#!/bin/sh\n"
             "case \"$1\" in\n"
             "  rev-parse) echo \"" +
                 (repo() / ".git" / "index").string() +
                 "\" ;;\n"
                 "  add) stat -c %a \"$GIT_INDEX_FILE\" > \"" +
                 seen.string() +
                 "\" ;;\n"
                 "  write-tree) echo 0123abcd ;;\n"
                 "esac\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  const std::string old_path = getenv("PATH");
  // Put in front, so that "git" means the script while its stat command is still found in the old
  // folders.
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  auto tree = run(snapshot_worktree(repo()));
  // Restored before the first check, so that a failure can't leave the script in place for later
  // tests.
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(tree, "0123abcd");
  // Read and write for the owner alone, already at the time git is handed the file, not just
  // afterwards.
  EXPECT_EQ(read_file(seen), "600\n");
  EXPECT_TRUE(tmp_is_empty());
}

// Adds a baseline and one edit of each kind: changed, deleted, renamed, binary and new. The base
// class has made the repository by the time this constructor runs. Nothing after the baseline is
// committed, so HEAD's tree stays equal to it until a test commits.
class ChangesTest : public SnapshotsTest {
 protected:
  ChangesTest() {
    commit_file(repo(), "keep.txt", "1\n2\n3\n");
    commit_file(repo(), "gone.txt", "bye\n");
    commit_file(repo(), "old-name.txt", "a\nb\nc\nd\ne\nf\ng\nh\n");
    // Taken before the edits, and as a tree, not a commit: snapshots are trees as well, so both
    // sides are of one kind.
    base_ = git_in(repo(), {"rev-parse", "HEAD^{tree}"});
    write_file(repo() / "keep.txt", "1\ntwo\n3\nfour\n");
    fs::remove(repo() / "gone.txt");
    fs::rename(repo() / "old-name.txt", repo() / "new-name.txt");
    // Seven of eight lines stay the same, enough for git to see a rename with one line added and
    // one removed.
    write_file(repo() / "new-name.txt", "a\nb\nc\nd\ne\nf\ng\nH\n");
    // The length is given because the text starts with a zero byte, at which a plain literal would
    // end.
    write_file(repo() / "pic.bin", std::string("\0\1\2\xff", 4));
    write_file(repo() / "fresh.txt", "hello\n");
    // Sets the order by age, as all files were written at almost the same moment. The deleted file
    // has no time any more and is expected last.
    set_mtime("keep.txt", 300);
    set_mtime("new-name.txt", 200);
    set_mtime("pic.bin", 100);
    set_mtime("fresh.txt", 100);
  }
  std::string base_;
};

TEST_F(ChangesTest, ChangesSinceTheBaselineNewestFirst) {
  auto changes = run(changes_since(repo(), base_, std::nullopt));
  ASSERT_TRUE(changes) << changes.error();
  EXPECT_EQ(changes->base, base_);
  // Four files: the changed one, the renamed one and the two new ones. The deleted one is missing.
  EXPECT_EQ(files_of(changes->head).size(), 4u);
  using F = ChangedFile;
  // The two numbers are lines added and removed. keep.txt has "2" replaced by "two" and "four"
  // added, so 2 and 1; a binary file counts no lines.
  const std::vector<F> expected = {
      {"fresh.txt", std::nullopt, FileStatus::Added, 1, 0, false},
      {"pic.bin", std::nullopt, FileStatus::Added, 0, 0, true},
      {"new-name.txt", "old-name.txt", FileStatus::Renamed, 1, 1, false},
      {"keep.txt", std::nullopt, FileStatus::Modified, 2, 1, false},
      {"gone.txt", std::nullopt, FileStatus::Deleted, 0, 1, false},
  };
  EXPECT_EQ(changes->files, expected);
  // The totals are the sums of the rows: 1 + 1 + 2 = 4 added, 1 + 1 + 1 = 3 removed.
  EXPECT_EQ(changes->added, 4u);
  EXPECT_EQ(changes->removed, 3u);

  // With a head the files keep git's order.
  auto again = run(changes_since(repo(), base_, changes->head));
  ASSERT_TRUE(again) << again.error();
  std::vector<std::string> paths;
  for (const auto& file : again->files) paths.push_back(file.path);
  // By path, with the renamed file under its new name; times play no part when two fixed trees are
  // compared.
  EXPECT_EQ(paths, (std::vector<std::string>{"fresh.txt", "gone.txt", "keep.txt", "new-name.txt",
                                             "pic.bin"}));
  EXPECT_EQ(again->head, changes->head);
}

TEST_F(ChangesTest, RefusedIdsAndCollectedTrees) {
  // An id must be hexadecimal digits, at least one and fewer than 65. "abcg" fails on its last
  // letter, and the option on its first character.
  const std::pair<std::optional<std::string>, std::string> refusals[] = {
      {std::string(65, 'a'), "invalid baseline id"},
      {"abcg", "invalid baseline id"},
      {"", "invalid baseline id"},
      {"--output=x", "invalid baseline id"},
  };
  for (const auto& [baseline, error] : refusals) {
    auto refused = run(changes_since(repo(), *baseline, std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), error);
  }
  // A name git could resolve is refused too; only an id is accepted as head.
  auto bad_head = run(changes_since(repo(), base_, "HEAD"));
  ASSERT_FALSE(bad_head);
  EXPECT_EQ(bad_head.error(), "invalid head id");
  // Has the form of an id but names no object, so it passes the first check and fails at the
  // lookup.
  auto collected = run(changes_since(repo(), std::string(40, 'e'), std::nullopt));
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error(),
            "this turn's snapshot is no longer in the repository — git has since collected it");
  EXPECT_FALSE(fs::exists(repo() / "x"));
  TempDir plain;
  // The id is well formed, so the call gets as far as the snapshot, and that failure is the one
  // reported.
  auto no_repo = run(changes_since(plain.path(), base_, std::nullopt));
  ASSERT_FALSE(no_repo);
  EXPECT_EQ(no_repo.error(), "could not snapshot the working tree");
}

TEST_F(ChangesTest, FileChangeSides) {
  write_file(repo() / "big.txt", std::string(2'000'000, 'x'));
  // Makes a second baseline in which this file is small; the working file then grows to two
  // million bytes, so only its new side is too large.
  commit_file(repo(), "small.txt", "small\n");  // committed on top of the base
  write_file(repo() / "small.txt", std::string(2'000'000, 'y'));
  auto head = run(snapshot_worktree(repo()));
  ASSERT_TRUE(head);
  const std::string mid = git_in(repo(), {"rev-parse", "HEAD^{tree}"});
  struct Case {
    const char* what;
    std::string base, path;
    std::optional<std::string> old_path;
    FileChange change;
  };
  // A change holds the old text, the new text and a reason why a side can't be shown. A side
  // without a file has no value and no reason. With a reason the other side may still have its
  // text, as in the "small.txt" row.
  const Case cases[] = {
      {"added", base_, "fresh.txt", std::nullopt, {std::nullopt, "hello\n", std::nullopt}},
      {"modified",
       base_,
       "keep.txt",
       std::nullopt,
       {"1\n2\n3\n", "1\ntwo\n3\nfour\n", std::nullopt}},
      {"deleted", base_, "gone.txt", std::nullopt, {"bye\n", std::nullopt, std::nullopt}},
      {"renamed",
       base_,
       "new-name.txt",
       "old-name.txt",
       {"a\nb\nc\nd\ne\nf\ng\nh\n", "a\nb\nc\nd\ne\nf\ng\nH\n", std::nullopt}},
      {"binary", base_, "pic.bin", std::nullopt, {std::nullopt, std::nullopt, Unreadable::Binary}},
      {"too large, the small side still shown",
       mid,
       "small.txt",
       std::nullopt,
       {"small\n", std::nullopt, Unreadable::TooLarge}},
      {"too large and new",
       base_,
       "big.txt",
       std::nullopt,
       {std::nullopt, std::nullopt, Unreadable::TooLarge}},
      {"on neither side", base_, "nothing", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto change = run(file_change(repo(), c.base, *head, c.path, c.old_path));
    ASSERT_TRUE(change) << c.what << ": " << change.error();
    EXPECT_EQ(*change, c.change) << c.what;
  }
  TempDir plain;  // the batch fails: both sides missing
  // The result is an empty change, not an error, the same as for a path that neither tree has.
  EXPECT_EQ(run(file_change(plain.path(), base_, *head, "keep.txt", std::nullopt)), FileChange{});
}

// A line feed belongs to a file name as any other byte: the list names the
// file as it is, and both sides of its change read, the missing one too.
TEST_F(ChangesTest, ANameWithALineFeedIsListedAndShown) {
  const std::string name = "two\nlines.txt";
  commit_file(repo(), "gone\nmissing.txt", "was\n");
  // Taken after the commit and before the deletion, so the file is on the old side only.
  const std::string mid = git_in(repo(), {"rev-parse", "HEAD^{tree}"});
  write_file(repo() / name, "new\n");
  fs::remove(repo() / "gone\nmissing.txt");
  auto changes = run(changes_since(repo(), mid, std::nullopt));
  ASSERT_TRUE(changes) << changes.error();
  auto listed = [&](const std::string& path) {
    // Searches by the path member of each entry; the order of the list doesn't matter here.
    return std::ranges::find(changes->files, path, &ChangedFile::path) != changes->files.end();
  };
  EXPECT_TRUE(listed(name));
  EXPECT_TRUE(listed("gone\nmissing.txt"));
  struct Case {
    std::string path;
    FileChange change;
  };
  // The last row adds a line feed to a file that exists. That is another name, found on neither
  // side; trimming it would wrongly show keep.txt.
  const Case cases[] = {
      {name, {std::nullopt, "new\n", std::nullopt}},
      {"gone\nmissing.txt", {"was\n", std::nullopt, std::nullopt}},
      {"keep.txt\n", {}},
  };
  for (const auto& c : cases) {
    auto change = run(file_change(repo(), mid, changes->head, c.path, std::nullopt));
    ASSERT_TRUE(change) << c.path << ": " << change.error();
    EXPECT_EQ(*change, c.change) << c.path;
  }
}

TEST_F(ChangesTest, FileChangeRefusesHostileInput) {
  auto head = run(snapshot_worktree(repo()));
  ASSERT_TRUE(head);
  struct Case {
    std::string base, head, path;
    std::optional<std::string> old_path;
    const char* error;
  };
  // No file name can hold a zero byte. In the third row a complete second object name follows one,
  // so the whole path is refused and not cut short there. The s suffix and the explicit length
  // keep the zero byte in the strings.
  const Case cases[] = {
      {"HEAD", *head, "keep.txt", std::nullopt, "invalid tree id"},
      {base_, "--batch", "keep.txt", std::nullopt, "invalid tree id"},
      {base_, *head, "keep.txt\0"s + base_ + ":gone.txt", std::nullopt, "invalid path"},
      {base_, *head, "keep.txt", std::string("a\0b", 3), "invalid path"},
  };
  for (const auto& c : cases) {
    auto refused = run(file_change(repo(), c.base, c.head, c.path, c.old_path));
    ASSERT_FALSE(refused) << c.path;
    EXPECT_EQ(refused.error(), c.error);
  }
}

// git's standard error goes nowhere: what it says never waits in a pipe.
TEST_F(ChangesTest, ABatchOutsideARepositoryFailsWithoutGitsOwnWords) {
  TempDir elsewhere;
  // The id does exist in the test's repository, so the failure comes from the folder alone.
  auto failed = run(cat_file_batch(elsewhere.path(), "--batch-check", {base_}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "git cat-file failed");
}

TEST_F(ChangesTest, BaseTreeAndObjectExists) {
  // The edits in the working tree don't count: the answer comes from the commit, which still has
  // the baseline's tree.
  EXPECT_EQ(run(base_tree(repo())), base_);  // no default branch: HEAD's tree
  EXPECT_TRUE(run(object_exists(repo(), base_)));
  EXPECT_FALSE(run(object_exists(repo(), std::string(40, 'e'))));
  // Creates a default branch one commit back without any remote. That commit lacks old-name.txt,
  // so its tree differs from base_ and the answer below must change.
  git_in(repo(), {"update-ref", "refs/remotes/origin/main", "HEAD~1"});
  EXPECT_EQ(run(base_tree(repo())), git_in(repo(), {"rev-parse", "HEAD~1^{tree}"}));
}

}  // namespace
}  // namespace nolm::git
