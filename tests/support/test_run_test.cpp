// nolm-test-run, which CTest starts every test through: what a test leaves
// running ends with it, also when CTest's time-out kills the runner, and the
// check at the end of a run finds what got away.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "support/eventually.h"
#include "support/server_process.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace nolm::testing {
namespace {

using namespace std::chrono_literals;

std::string runner() { return std::string(NOLM_BINARY_DIR) + "/tests/runner/nolm-test-run"; }

bool alive(pid_t pid) {
  // A zombie is gone for this purpose: it runs nothing.
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  return eventually([&] { return !alive(pid); }, limit);
}

pid_t pid_in(const std::filesystem::path& file) {
  std::string text = slurp(file);
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// A shell "test" that starts a sleeper which leaves its group and session
// and is adopted by init-like reapers once its parent is gone, writes the
// sleeper's pid to `file`, then runs `then`.
std::vector<std::string> leaves_a_daemon(const std::filesystem::path& file,
                                         const std::string& then) {
  return {"/bin/sh", "-c",
          "setsid sh -c 'sleep 600 & "
          // named once the fork has become sleep, as the runner will see it
          "while [ \"$(cat /proc/$!/comm)\" != sleep ]; do sleep 0.01; done; "
          "echo $! > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"' '" +
              file.string() + "' & wait; while [ ! -s '" + file.string() +
              "' ]; do sleep 0.01; done; " + then};
}

TEST(TestRun, WhatATestLeavesRunningEndsWithItAndIsNamed) {
  TempDir dir;
  auto program = start_program_at(runner(), leaves_a_daemon(dir / "pid", "exit 3"),
                                  environment_with({}), dir / "err");
  EXPECT_EQ(program.wait(60s), 3) << "the test's own status";
  pid_t sleeper = pid_in(dir / "pid");
  ASSERT_GT(sleeper, 0);
  EXPECT_FALSE(alive(sleeper)) << "ended before the runner returned";
  EXPECT_NE(program.stderr_text().find(std::to_string(sleeper) + " (sleep)"), std::string::npos)
      << program.stderr_text();
}

TEST(TestRun, ATestKilledByASignalEndsTheRunnerByIt) {
  TempDir dir;
  auto program = start_program_at(runner(), {"/bin/sh", "-c", "kill -SEGV $$"},
                                  environment_with({}), dir / "err");
  EXPECT_EQ(program.wait(60s), 128 + SIGSEGV);
}

// CTest's time-out kills the runner with SIGKILL: the test and all it
// started go too.
TEST(TestRun, KillingTheRunnerEndsTheTestAndWhatItStarted) {
  TempDir dir;
  auto program = start_program_at(runner(), leaves_a_daemon(dir / "pid", "exec sleep 600"),
                                  environment_with({}), dir / "err");
  ASSERT_TRUE(Program::wait_for_file_text(dir / "pid", "\n", 60s));
  pid_t sleeper = pid_in(dir / "pid");
  ASSERT_GT(sleeper, 0);
  ASSERT_TRUE(alive(sleeper));
  ::kill(program.pid(), SIGKILL);
  EXPECT_EQ(program.wait(60s), 128 + SIGKILL);
  EXPECT_TRUE(gone_within(sleeper, 60s));
}

TEST(TestRun, TheCheckAtTheEndFailsOnAProcessOfTheSuiteAndEndsIt) {
  TempDir dir;
  // A suite of its own: the check must not touch what the tests running
  // beside this one have started.
  const std::string suite = (dir / "suite").string();
  auto clean = start_program_at(runner(), {"--left", suite}, environment_with({}), dir / "clean");
  EXPECT_EQ(clean.wait(60s), 0) << clean.stderr_text();

  auto stray = start_program_at("/bin/sleep", {"600"},
                                environment_with({{"NOLM_TEST_SUITE", suite}}), dir / "stray");
  ASSERT_TRUE(alive(stray.pid()));
  auto check = start_program_at(runner(), {"--left", suite}, environment_with({}), dir / "check");
  EXPECT_EQ(check.wait(60s), 1);
  EXPECT_NE(check.stderr_text().find(std::to_string(stray.pid()) + " (sleep)"), std::string::npos)
      << check.stderr_text();
  EXPECT_EQ(stray.wait(60s), 128 + SIGKILL);
}

// Two CTest runs in one build folder (a developer's `ctest -R` beside a full
// run) each end only what their own tests started: the mark names the CTest
// process, the parent of the runner and of the check alike.
TEST(TestRun, TheCheckOfOneRunLeavesAnotherRunsProcessesAlone) {
  TempDir dir;
  const std::string here = std::string(NOLM_BINARY_DIR) + ":" + std::to_string(::getpid());
  const auto mark = dir / "mark";
  auto marked = start_program_at(
      runner(), {"/bin/sh", "-c", "echo \"$NOLM_TEST_SUITE\" > '" + mark.string() + "'"},
      environment_with({}), dir / "marked");
  ASSERT_EQ(marked.wait(60s), 0) << marked.stderr_text();
  EXPECT_EQ(slurp(mark), here + "\n");

  const std::string other = std::string(NOLM_BINARY_DIR) + ":1";
  auto theirs = start_program_at("/bin/sleep", {"600"},
                                 environment_with({{"NOLM_TEST_SUITE", other}}), dir / "theirs");
  auto ours = start_program_at("/bin/sleep", {"600"}, environment_with({{"NOLM_TEST_SUITE", here}}),
                               dir / "ours");
  ASSERT_TRUE(alive(theirs.pid()));
  auto check = start_program_at(runner(), {"--left"}, environment_with({}), dir / "check");
  EXPECT_EQ(check.wait(60s), 1);
  EXPECT_EQ(check.stderr_text().find(std::to_string(theirs.pid()) + " "), std::string::npos)
      << check.stderr_text();
  EXPECT_EQ(ours.wait(60s), 128 + SIGKILL);
  EXPECT_TRUE(alive(theirs.pid()));
}

// Each test sees a world of its own, not the user's: a fresh HOME,
// XDG_RUNTIME_DIR and TMPDIR, and no XDG folder of the caller's, all gone
// once it ended, whatever it left in them.
TEST(TestRun, ATestHasAHomeAndTemporaryFolderOfItsOwnRemovedAfterIt) {
  TempDir dir;
  const std::string report = (dir / "seen").string();
  std::filesystem::create_directories(dir / "tmp");
  auto program =
      start_program_at(runner(),
                       {"/bin/sh", "-c",
                        "printf '%s\\n' \"$HOME\" \"$TMPDIR\" \"$XDG_RUNTIME_DIR\" "
                        "\"${XDG_CONFIG_HOME-unset}\" \"${XDG_DATA_HOME-unset}\" "
                        "\"$(stat -c %a \"$TMPDIR\")\" > '" +
                            report +
                            "' && mkdir -p \"$HOME/.nolm/sessions\" \"$TMPDIR/locked/in\" && "
                            "chmod 0 \"$TMPDIR/locked\""},
                       environment_with({{"HOME", (dir / "user").string()},
                                         {"XDG_CONFIG_HOME", (dir / "user/.config").string()},
                                         {"XDG_DATA_HOME", (dir / "user/.local/share").string()},
                                         {"TMPDIR", (dir / "tmp").string()}}),
                       dir / "err");
  ASSERT_EQ(program.wait(60s), 0) << program.stderr_text();
  std::istringstream seen(slurp(report));
  std::string home, temp, runtime, config, data, temp_mode;
  std::getline(seen, home);
  std::getline(seen, temp);
  std::getline(seen, runtime);
  std::getline(seen, config);
  std::getline(seen, data);
  std::getline(seen, temp_mode);
  EXPECT_EQ(temp_mode, "1777") << "open as /tmp is, for programs run as another user";
  EXPECT_EQ(config, "unset");
  EXPECT_EQ(data, "unset");
  const std::filesystem::path world = std::filesystem::path(home).parent_path();
  EXPECT_EQ(world.parent_path(), dir / "tmp") << home;
  EXPECT_EQ(std::filesystem::path(temp).parent_path(), world);
  EXPECT_EQ(std::filesystem::path(runtime).parent_path(), world);
  EXPECT_NE(home, temp);
  EXPECT_FALSE(std::filesystem::exists(world)) << "left behind: " << world;
  EXPECT_FALSE(std::filesystem::exists(dir / "user")) << "the caller's home was written";
}

}  // namespace
}  // namespace nolm::testing
