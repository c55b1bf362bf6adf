#include "headless_server/shutdown.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/live_sessions.h"
#include "git/snapshots.h"
#include "runtime/runtime.h"
#include "runtime/support.h"
#include "support/eventually.h"

extern char** environ;

namespace nolm::server {
namespace {

namespace fs = std::filesystem;
using nolm::testing::eventually;

// Starts `sh -c "sleep 300 & echo $! > file; exec sleep 300"`: a child that
// starts a child of its own. Writes both ids to `ids`.
void start_tree(const fs::path& ids) {
  std::string script = "sleep 300 & echo $! > '" + ids.string() + ".grandchild'; exec sleep 300";
  std::string sh = "/bin/sh", flag = "-c";
  char* argv[] = {sh.data(), flag.data(), script.data(), nullptr};
  // The death test's pipe stays out of the tree: a survivor would keep the
  // parent waiting for its end instead of failing the case.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t child = 0;
  int spawned = posix_spawn(&child, "/bin/sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) std::_Exit(3);
  std::ofstream(ids.string() + ".child") << child;
  // Until the grandchild is known, the shutdown could miss it.
  const std::string grandchild = ids.string() + ".grandchild";
  eventually([&] { return fs::exists(grandchild) && fs::file_size(grandchild) != 0; },
             std::chrono::minutes(1));
}

// Whether this process catches the signal yet (the watcher installs a handler).
bool catches(int signal_number) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("SigCgt:")) continue;
    unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (signal_number - 1)) & 1;
  }
  return false;
}

pid_t read_pid(const std::string& path) {
  pid_t pid = 0;
  std::ifstream(path) >> pid;
  return pid;
}

class ShutdownDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child re-runs this test from its start: the folder must be found again.
    ids_ = fs::path(::testing::TempDir()) / ("nolm-shutdown-" + std::to_string(::getpid()));
    if (const char* given = std::getenv("NOLM_TEST_SHUTDOWN_IDS")) {
      ids_ = given;
    } else {
      ::setenv("NOLM_TEST_SHUTDOWN_IDS", ids_.c_str(), 1);
    }
  }
  void TearDown() override {
    clear_ids();
    ::unsetenv("NOLM_TEST_SHUTDOWN_IDS");
  }
  void clear_ids() {
    // Left over only when a case failed; the ids are checked to still be ours.
    for (const fs::path& ids : {ids_, late_ids()}) {
      for (pid_t pid :
           {read_pid(ids.string() + ".child"), read_pid(ids.string() + ".grandchild")}) {
        std::string comm;
        std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> comm;
        if (pid > 0 && comm == "sleep") ::kill(pid, SIGKILL);
      }
      fs::remove(ids.string() + ".child");
      fs::remove(ids.string() + ".grandchild");
    }
  }
  // Where a tree started while the sessions stop keeps its ids.
  fs::path late_ids() const { return ids_.string() + "-late"; }
  void expect_tree_ended() { expect_tree_ended(ids_); }
  void expect_tree_ended(const fs::path& ids) {
    pid_t child = read_pid(ids.string() + ".child");
    pid_t grandchild = read_pid(ids.string() + ".grandchild");
    ASSERT_GT(child, 0);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(
        runtime::testing::eventually([&] { return runtime::testing::process_ended(child); }));
    EXPECT_TRUE(
        runtime::testing::eventually([&] { return runtime::testing::process_ended(grandchild); }));
  }

  fs::path ids_;
};

TEST_F(ShutdownDeathTest, EndsEveryDescendantAndExitsWithTheStatus) {
  EXPECT_EXIT(
      {
        start_tree(ids_);
        runtime::Runtime runtime({.threads = 2});
        runtime.block_on(shutdown_server(7));
      },
      ::testing::ExitedWithCode(7), "");
  expect_tree_ended();
}

// The process ends at once with the status asked for: nothing set to run
// at an ordinary exit (the statics' teardown among it) runs.
TEST_F(ShutdownDeathTest, TheExitRunsNoFurtherCleanUp) {
  const fs::path marker = ids_.string() + ".exited";
  fs::remove(marker);
  EXPECT_EXIT(
      {
        static std::string at_exit;
        at_exit = marker.string();
        std::atexit([] { std::ofstream(at_exit) << "ran"; });
        runtime::Runtime runtime({.threads = 2});
        runtime.block_on(shutdown_server(7));
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_FALSE(fs::exists(marker));
  fs::remove(marker);
}

TEST_F(ShutdownDeathTest, AnInterruptOrATerminationShutsDownWithStatusZero) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    clear_ids();
    EXPECT_EXIT(
        {
          start_tree(ids_);
          runtime::Runtime runtime({.threads = 2});
          watch_interrupt(runtime.executor());
          eventually([&] { return catches(signal_number); }, std::chrono::minutes(1));
          ::kill(::getpid(), signal_number);
          for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        },
        ::testing::ExitedWithCode(0), "");
    expect_tree_ended();
  }
}

TEST_F(ShutdownDeathTest, SignalsDuringTheShutdownAreAbsorbed) {
  EXPECT_EXIT(
      {
        start_tree(ids_);
        runtime::Runtime runtime({.threads = 2});
        watch_interrupt(runtime.executor());
        eventually([] { return catches(SIGINT); }, std::chrono::minutes(1));
        ::kill(::getpid(), SIGINT);
        // Interrupts and terminations keep coming until the process ends; none
        // may end it before its descendants.
        for (int i = 0;; ++i) {
          ::kill(::getpid(), i % 2 ? SIGINT : SIGTERM);
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      },
      ::testing::ExitedWithCode(0), "");
  expect_tree_ended();
}

// The sessions' stop, as a test plays it: the first tree's shell ends (its
// child is left to the machine's init, outside this process's tree), and a
// new tree starts, as an agent started meanwhile would.
asio::awaitable<void> orphan_one_and_start_another(fs::path ids, fs::path late_ids) {
  // No session may start from here on.
  if (!engine::is_shutting_down()) std::_Exit(5);
  pid_t shell = read_pid(ids.string() + ".child");
  ::kill(shell, SIGKILL);
  ::waitpid(shell, nullptr, 0);
  start_tree(late_ids);
  co_return;
}

TEST_F(ShutdownDeathTest, EndsWhatLeftOrJoinedTheTreeWhileTheSessionsStopped) {
  EXPECT_EXIT(
      {
        start_tree(ids_);
        runtime::Runtime runtime({.threads = 2});
        auto stop = [this] { return orphan_one_and_start_another(ids_, late_ids()); };
        runtime.block_on(shutdown_server_with(0, stop));
      },
      ::testing::ExitedWithCode(0), "");
  expect_tree_ended();
  expect_tree_ended(late_ids());
}

// A folder snapshot still running at the end leaves no private index in
// the temporary folder: the exit unwinds nothing, so the shutdown removes it.
TEST_F(ShutdownDeathTest, ASnapshotRunningAtTheEndLeavesNoPrivateIndex) {
  const fs::path dir = ids_.string() + "-snapshot";
  fs::create_directories(dir / "tmp");
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "repo");
  std::ofstream(dir / "repo" / ".git") << "gitdir: elsewhere\n";
  std::ofstream(dir / "index") << "DIRC";
  // A git whose add never ends: the snapshot is held with its index copied.
  std::ofstream(dir / "bin" / "git") << "#!/bin/sh\n"
                                        "case \"$1\" in\n"
                                        "  rev-parse) echo '"
                                     << (dir / "index").string()
                                     << "' ;;\n"
                                        "  add) : > '"
                                     << (dir / "waiting").string()
                                     << "'; exec sleep 300 ;;\n"
                                        "  write-tree) echo 0123abcd ;;\n"
                                        "esac\n";
  fs::permissions(dir / "bin" / "git", fs::perms::owner_all);
  EXPECT_EXIT(
      {
        ::setenv("PATH", ((dir / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
        ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
        runtime::Runtime runtime({.threads = 2});
        asio::co_spawn(runtime.executor(), git::snapshot_worktree(dir / "repo"), asio::detached);
        eventually([&] { return fs::exists(dir / "waiting"); }, std::chrono::minutes(1));
        if (fs::is_empty(dir / "tmp")) std::_Exit(4);  // no private index to leave
        auto stop = []() -> asio::awaitable<void> { co_return; };
        runtime.block_on(shutdown_server_with(0, stop));
      },
      ::testing::ExitedWithCode(0), "");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir / "tmp")) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{});
  fs::remove_all(dir);
}

TEST_F(ShutdownDeathTest, SessionsThatDoNotStopAreWaitedForThreeSeconds) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        start_tree(ids_);
        runtime::Runtime runtime({.threads = 2});
        auto never = []() -> asio::awaitable<void> {
          for (;;) co_await runtime::sleep_for(std::chrono::hours(1));
        };
        runtime.block_on(shutdown_server_with(3, never));
      },
      ::testing::ExitedWithCode(3), "");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(3));
  EXPECT_LT(took, std::chrono::seconds(20));
  expect_tree_ended();
}

// A second request (the restart watcher while an interrupt shuts down) runs
// nothing again and cuts no wait short: the first one's status ends it.
TEST_F(ShutdownDeathTest, ASecondShutdownWaitsForTheFirst) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        start_tree(ids_);
        runtime::Runtime runtime({.threads = 2});
        auto never = []() -> asio::awaitable<void> {
          for (;;) co_await runtime::sleep_for(std::chrono::hours(1));
        };
        asio::co_spawn(runtime.executor(), shutdown_server_with(3, never), asio::detached);
        eventually([] { return engine::is_shutting_down(); }, std::chrono::minutes(1));
        runtime.block_on(shutdown_server(9));
      },
      ::testing::ExitedWithCode(3), "");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(3));
  expect_tree_ended();
}

}  // namespace
}  // namespace nolm::server
