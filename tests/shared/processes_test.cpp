/*
 * Starts real processes and checks that the kill functions end the ones they should and spare the
 * rest, and that the process table and the executable lookup describe running ones. The tree tests
 * spawn a shell, poll until its children show in the table, note their pids, kill, and then check
 * how or whether each one ended. The fixture makes this process adopt orphans, because waitpid
 * reports the ending signal to the parent alone.
 */
#include "shared/processes.h"

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "shared/process_alive.h"
#include "shared/process_table.h"
#include "support/eventually.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

extern char** environ;

namespace nolm::shared {
namespace {

using namespace std::chrono_literals;

// Starts a program found through PATH with this process's environment, and returns -1 if that
// fails. args is taken by value because argv points into its strings, which must stay writable and
// alive during the call.
pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Takes a fresh table on each call, so it can be polled; a pid without linked children gives an
// empty list.
std::vector<std::uint32_t> children_of(std::uint32_t pid) {
  auto table = process_table();
  auto it = table.children.find(pid);
  if (it == table.children.end()) return {};
  return it->second;
}

// Waits for the child to end and returns the signal that ended it, or 0.
int wait_for_signal(pid_t pid, std::chrono::milliseconds limit = 5s) {
  // Stays -1 when waitpid fails, as it does for a pid that is not a child of this process, so a
  // failed wait cannot pass for SIGKILL or for a normal exit (0).
  int signal = -1;
  const bool ended = nolm::testing::eventually(
      [&] {
        int status = 0;
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return got != 0;  // reaped, or no child to wait for (-1)
      },
      limit);
  if (ended) return signal;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The process was killed by this helper, not by the code under test, so the result must differ
  // from SIGKILL.
  return -2;
}

std::uint32_t unused_pid() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  // If the file cannot be opened, the extraction leaves this value and the result is 4194305.
  std::uint32_t pid_max = 4194304;
  in >> pid_max;
  return pid_max + 1;
}

// Orphans of the tree come back to this process, so the test can reap them
// and see how they ended.
class KillProcessTree : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  // The setting belongs to the whole process, so it is undone for the tests that follow.
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

TEST_F(KillProcessTree, EndsEveryDescendant) {
  pid_t shell = spawn({"sh", "-c", "sleep 100 & sleep 100 & wait"});
  ASSERT_GT(shell, 0);
  // The pids are gathered while the shell lives. Once it dies its children get a new parent, and
  // children_of(shell) can no longer find them.
  std::vector<std::uint32_t> sleeps;
  nolm::testing::eventually(
      [&] { return (sleeps = children_of(static_cast<std::uint32_t>(shell))).size() >= 2; }, 5s);
  ASSERT_EQ(sleeps.size(), 2u);

  kill_process_tree(static_cast<std::uint32_t>(shell));

  EXPECT_EQ(wait_for_signal(shell), SIGKILL);
  for (std::uint32_t pid : sleeps) EXPECT_EQ(wait_for_signal(static_cast<pid_t>(pid)), SIGKILL);
}

// The trailing "true" keeps the middle shell from replacing itself with sleep, as some shells do
// for their last command; the chain would then be one level short.
TEST_F(KillProcessTree, EndsAGrandchildChain) {
  // sh → sh → sleep: the middle process has a child of its own.
  pid_t outer = spawn({"sh", "-c", "sh -c 'sleep 100; true' & wait"});
  ASSERT_GT(outer, 0);
  std::vector<std::uint32_t> middle, inner;
  nolm::testing::eventually(
      [&] {
        middle = children_of(static_cast<std::uint32_t>(outer));
        if (!middle.empty()) inner = children_of(middle[0]);
        return !inner.empty();
      },
      5s);
  ASSERT_EQ(inner.size(), 1u);

  kill_process_tree(static_cast<std::uint32_t>(outer));

  EXPECT_EQ(wait_for_signal(outer), SIGKILL);
  EXPECT_EQ(wait_for_signal(static_cast<pid_t>(middle[0])), SIGKILL);
  EXPECT_EQ(wait_for_signal(static_cast<pid_t>(inner[0])), SIGKILL);
}

// The root has to outlast its children: its "wait" returns once they die, and exec then turns it
// into a sleep under the same pid, still running for the waitpid checks.
TEST_F(KillProcessTree, DescendantsEndAndTheRootKeepsRunning) {
  // sh → (sh → sleep, sleep): grandchildren below the root, which is spared.
  pid_t root = spawn({"sh", "-c", "sh -c 'sleep 100; true' & sleep 100 & wait; exec sleep 100"});
  ASSERT_GT(root, 0);
  std::vector<std::uint32_t> kids, grandkids;
  nolm::testing::eventually(
      [&] {
        kids = children_of(static_cast<std::uint32_t>(root));
        // The poll may run many times; without clearing, the same grandchild would be added again
        // and the size check below would fail.
        grandkids.clear();
        for (auto kid : kids) {
          for (auto g : children_of(kid)) grandkids.push_back(g);
        }
        return kids.size() >= 2 && !grandkids.empty();
      },
      5s);
  ASSERT_EQ(kids.size(), 2u);
  ASSERT_EQ(grandkids.size(), 1u);

  kill_descendants(static_cast<std::uint32_t>(root));

  // They are the root's to reap, not ours: watch them end instead.
  auto all_gone = [&] {
    return nolm::testing::eventually(
        [&] {
          // A process that ended but was not reaped counts as gone here. That matters for the
          // grandchild, which this process may adopt and never waits for.
          bool any = process_alive(grandkids[0]);
          for (auto pid : kids) any = any || process_alive(pid);
          return !any;
        },
        5s);
  };
  EXPECT_TRUE(all_gone());
  int status = 0;
  // With WNOHANG, 0 means the child exists and has not ended.
  EXPECT_EQ(::waitpid(root, &status, WNOHANG), 0) << "the root must keep running";
  kill_descendants(static_cast<std::uint32_t>(root));  // nothing left below it: nothing happens
  EXPECT_EQ(::waitpid(root, &status, WNOHANG), 0);
  kill_process(static_cast<std::uint32_t>(root));
  EXPECT_EQ(wait_for_signal(root), SIGKILL);
}

TEST(KillProcess, EndsAProcessWithoutChildren) {
  pid_t sleeper = spawn({"sleep", "100"});
  ASSERT_GT(sleeper, 0);
  kill_process_tree(static_cast<std::uint32_t>(sleeper));
  EXPECT_EQ(wait_for_signal(sleeper), SIGKILL);

  sleeper = spawn({"sleep", "100"});
  ASSERT_GT(sleeper, 0);
  kill_process(static_cast<std::uint32_t>(sleeper));
  EXPECT_EQ(wait_for_signal(sleeper), SIGKILL);
}

TEST(KillProcess, PassesOverIdsThatCannotBeSignalled) {
  // 0 and ids past INT_MAX would reach kill(2) as "our group" or "everyone";
  // were they passed on, this test process would not survive them.
  for (std::uint32_t pid : {0u, unused_pid(), 0xFFFFFFFFu, 0x80000000u}) {
    // As signed 32-bit ids, 0xFFFFFFFF is -1 and 0x80000000 is INT_MIN. unused_pid() stays
    // positive but names no process.
    kill_process(pid);
    kill_process_tree(pid);
  }
  SUCCEED();
}

TEST(ProcessExePath, OfSelfAndOfAMissingProcess) {
  auto self = process_exe_path(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self.has_value());
  std::filesystem::path path(*self);
  EXPECT_TRUE(path.is_absolute());
  EXPECT_EQ(path.filename(), "shared_tests");
  // Compares the files themselves rather than the path text, so a symbolic link in the build path
  // does no harm.
  EXPECT_TRUE(std::filesystem::equivalent(
      path, std::filesystem::path(NOLM_BINARY_DIR) / "tests/shared/shared_tests"));

  EXPECT_EQ(process_exe_path(unused_pid()), std::nullopt);
  EXPECT_EQ(process_exe_path(0), std::nullopt);
}

TEST(ProcessTable, HoldsThisProcessAndItsChildren) {
  // A name past the kernel's 15-character command name must come back whole.
  nolm::testing::TempDir dir;
  // The name has 26 characters; cut to 15 it would be "a-sleeper-with-".
  auto program = dir / "a-sleeper-with-a-long-name";
  std::filesystem::copy_file("/bin/sleep", program);
  pid_t sleeper = spawn({program.string(), "100"});
  ASSERT_GT(sleeper, 0);
  auto self = static_cast<std::uint32_t>(::getpid());

  auto table = process_snapshot();
  auto me = std::find_if(table.begin(), table.end(), [&](auto& e) { return e.pid == self; });
  ASSERT_NE(me, table.end());
  EXPECT_EQ(me->parent_pid, static_cast<std::uint32_t>(::getppid()));
  EXPECT_EQ(me->exe_name, "shared_tests");

  EXPECT_TRUE(me->start_time.has_value());
  auto maps = process_table();
  EXPECT_EQ(maps.commands[static_cast<std::uint32_t>(sleeper)], program.string() + " 100");
  // Indexing adds an empty list if this process has none, so a missing link fails the check below
  // instead of throwing.
  auto& mine = maps.children[self];
  EXPECT_NE(std::find(mine.begin(), mine.end(), static_cast<std::uint32_t>(sleeper)), mine.end());

  kill_process(static_cast<std::uint32_t>(sleeper));
  EXPECT_EQ(wait_for_signal(sleeper), SIGKILL);
}

}  // namespace
}  // namespace nolm::shared
