// The record of agents this server started, and what its next start ends:
// only a process that still runs as recorded, in this boot.
#include "engine/agent_processes.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "runtime/support.h"
#include "shared/process_table.h"
#include "support/temp_dir.h"

extern char** environ;

namespace nolm::engine {
namespace {

// `sleep 300` leading a group of its own, as an agent does; killed and
// reaped at the end.
class Sleeper {
 public:
  Sleeper() {
    std::string sleep = "/bin/sleep", seconds = "300";
    char* argv[] = {sleep.data(), seconds.data(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, argv[0], nullptr, &attr, argv, environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  ~Sleeper() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // Ended: killed and not yet reaped reads as a zombie.
  bool ended() const {
    return runtime::testing::eventually([this] { return runtime::testing::process_ended(pid_); });
  }

 private:
  pid_t pid_ = -1;
};

TEST(AgentProcesses, OnlyAnAgentThatStillRunsAsRecordedInThisBootIsEnded) {
  struct Case {
    const char* what;
    std::int64_t start_shift;  // added to the real start time
    bool other_boot;
    bool ended;
  };
  for (const Case& c : std::vector<Case>{
           {"as recorded", 0, false, true},
           {"its id reused by a later process", 1, false, false},
           {"recorded in another boot", 0, true, false},
       }) {
    Sleeper agent;
    ASSERT_GT(agent.pid(), 0);
    auto start = shared::process_start_time(static_cast<std::uint32_t>(agent.pid()));
    ASSERT_TRUE(start) << c.what;
    AgentProcessRecord record{"s1", static_cast<std::uint32_t>(agent.pid()), *start + c.start_shift,
                              c.other_boot ? std::string("another-boot") : current_boot_id()};
    auto ended = end_recorded_agents_blocking({record});
    EXPECT_EQ(ended.size(), c.ended ? 1u : 0u) << c.what;
    if (c.ended) {
      EXPECT_TRUE(agent.ended()) << c.what;
    } else {
      EXPECT_FALSE(runtime::testing::process_ended(agent.pid())) << c.what;
    }
  }
}

// The agent gone already (its parent-death signal ended it): what it left
// in its group still goes.
TEST(AgentProcesses, WhatAGoneAgentLeftInItsGroupIsEnded) {
  Sleeper leader;
  ASSERT_GT(leader.pid(), 0);
  std::string sleep = "/bin/sleep", seconds = "300";
  char* argv[] = {sleep.data(), seconds.data(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, leader.pid());
  pid_t member = -1;
  ASSERT_EQ(posix_spawn(&member, argv[0], nullptr, &attr, argv, environ), 0);
  posix_spawnattr_destroy(&attr);
  auto start = shared::process_start_time(static_cast<std::uint32_t>(leader.pid()));
  ASSERT_TRUE(start);
  // The leader ends and is reaped: its id is free of a process, held by the group.
  ::kill(leader.pid(), SIGKILL);
  AgentProcessRecord record{"s1", static_cast<std::uint32_t>(leader.pid()), *start,
                            current_boot_id()};
  ::waitpid(leader.pid(), nullptr, 0);
  auto ended = end_recorded_agents_blocking({record});
  EXPECT_EQ(ended.size(), 1u);
  EXPECT_TRUE(
      runtime::testing::eventually([member] { return runtime::testing::process_ended(member); }));
  ::kill(member, SIGKILL);
  ::waitpid(member, nullptr, 0);
}

TEST(AgentProcesses, ARecordFileThatDoesNotParseIsKeptBesideItself) {
  nolm::testing::TempDir dir;
  const auto file = dir / "agents-running.json";
  nolm::testing::write_file(file, "{not json");
  EXPECT_TRUE(read_agent_records_blocking(file).empty());
  EXPECT_EQ(nolm::testing::read_file(std::filesystem::path(file.string() + ".damaged")),
            "{not json");
}

}  // namespace
}  // namespace nolm::engine
