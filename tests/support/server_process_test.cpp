// Program, the tests' handle on a started program: its waits reap only its
// own child, so a second handle's exit status is never taken.
#include "support/server_process.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <functional>

#include "support/temp_dir.h"

namespace nolm::testing {
namespace {

using namespace std::chrono_literals;

// Blocks until the child has ended, leaving it to be reaped.
void until_ended(pid_t pid) {
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

TEST(Program, WaitsAfterItsChildWasReapedKeepItsStatusAndLeaveOtherChildren) {
  struct Case {
    const char* name;
    std::function<void(Program&)> first;  // what reaps (or tries to reap) the child
    int again;                            // what a later wait() must say
  };
  const Case cases[] = {
      {"a second wait", [](Program& p) { EXPECT_EQ(p.wait(), 3); }, 3},
      {"a wait after a stop",
       [](Program& p) {
         until_ended(p.pid());
         p.stop();
       },
       3},
      {"a pause that found it ended",
       [](Program& p) {
         until_ended(p.pid());
         EXPECT_FALSE(p.pause(2s));
       },
       3},
  };
  TempDir scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program mine =
        start_program_at("/bin/sh", {"-c", "exit 3"}, environment_with({}), scratch / "mine.err");
    ASSERT_GT(mine.pid(), 0);
    c.first(mine);
    Program other =
        start_program_at("/bin/sh", {"-c", "exit 5"}, environment_with({}), scratch / "other.err");
    ASSERT_GT(other.pid(), 0);
    until_ended(other.pid());
    EXPECT_EQ(mine.wait(200ms), c.again);
    EXPECT_EQ(other.wait(2s), 5);
  }
}

TEST(Program, OneThatNeverStartedWaitsForNoChild) {
  TempDir scratch;
  Program missing =
      start_program_at("/nonexistent/program", {}, environment_with({}), scratch / "missing.err");
  ASSERT_LE(missing.pid(), 0);
  Program other =
      start_program_at("/bin/sh", {"-c", "exit 5"}, environment_with({}), scratch / "other.err");
  until_ended(other.pid());
  EXPECT_EQ(missing.wait(200ms), -1);
  EXPECT_EQ(other.wait(2s), 5);
}

}  // namespace
}  // namespace nolm::testing
