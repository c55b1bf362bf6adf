// What a server's next start ends of what its earlier runs left: the agents
// recorded in "agents-running.json" that still run as recorded in this
// boot, and every process of this user whose environment carries the mark
// of an earlier run of the same data directory, wherever it moved, with
// what hangs below it; nothing of another data directory, of a server that
// still runs, or of another user.
#include "engine/agent_processes.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/support.h"
#include "shared/process_table.h"
#include "shared/processes.h"
#include "support/temp_dir.h"

extern char** environ;

namespace nolm::engine {
namespace {

using runtime::testing::eventually;
using runtime::testing::process_ended;

// A data directory key of this test process alone: the sweep looks at every
// process of the machine, and with one key for all, a test run beside
// another ended that one's marked processes (a forking shell's hundreds).
const std::string kDir = data_dir_key("/nolm-agent-processes-test/" + std::to_string(::getpid()));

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
  std::uint64_t start() const {
    return shared::process_start_time(static_cast<std::uint32_t>(pid_)).value_or(0);
  }
  // Ended: killed and not yet reaped reads as a zombie.
  bool ended() const {
    return eventually([this] { return process_ended(pid_); });
  }

 private:
  pid_t pid_ = -1;
};

// A program that no longer has its parent, in a session of its own, as a
// tool's shell that outlived its agent: not a child of this process, nor
// below it. Started by a child that ends at once; killed at the end.
class Orphan {
 public:
  // `uid`, when set, is the user it runs as (this process must be root).
  Orphan(std::vector<std::string> argv, std::vector<std::string> env,
         std::optional<uid_t> uid = std::nullopt) {
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_t middle = ::fork();
    if (middle == 0) {
      pid_t grandchild = ::fork();
      if (grandchild == 0) {
        ::setsid();
        if (uid && (::setresgid(*uid, *uid, *uid) != 0 || ::setresuid(*uid, *uid, *uid) != 0))
          ::_exit(126);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
      }
      (void)!::write(fds[1], &grandchild, sizeof grandchild);
      ::_exit(0);
    }
    ::close(fds[1]);
    if (middle > 0) {
      pid_t got = -1;
      if (::read(fds[0], &got, sizeof got) == sizeof got) pid_ = got;
      ::waitpid(middle, nullptr, 0);
    }
    ::close(fds[0]);
    // Its start time, once it runs its program (before, it is a copy of us).
    if (pid_ > 0)
      eventually([this] {
        start_ = shared::process_start_time(static_cast<std::uint32_t>(pid_)).value_or(0);
        return shared::read_proc_file("/proc/" + std::to_string(pid_) + "/cmdline")
            .starts_with("/bin/");
      });
  }
  ~Orphan() {
    if (pid_ > 0) shared::kill_marked({{static_cast<std::uint32_t>(pid_), start_}});
  }
  pid_t pid() const { return pid_; }
  std::uint64_t start() const { return start_; }
  bool ended() const {
    return eventually([this] { return process_ended(pid_); });
  }

 private:
  pid_t pid_ = -1;
  std::uint64_t start_ = 0;
};

// A server of this data directory that has ended: its pid and start time.
RunMark gone_server(const std::string& session) {
  Sleeper server;
  RunMark mark{kDir, static_cast<std::uint32_t>(server.pid()), server.start(), session};
  return mark;  // the sleeper is killed and reaped here
}

std::vector<std::string> marked(const std::string& mark) {
  return {std::string(kRunMarkVariable) + "=" + mark, "PATH=/usr/bin:/bin"};
}

TEST(AgentProcesses, TheMarkReadsBackAsItWasWritten) {
  RunMark mark{"00ff00ff00ff00ff", 4242, 987654321, "0195f2a0-1b2c-7d3e-8f40-5a6b7c8d9e11"};
  EXPECT_EQ(parse_run_mark(format_run_mark(mark)), mark);
  for (const char* bad : {"", "abc", "k:1:2", "k:x:2:s", "k:1:-2:s", ":1:2:s", "k:0:2:s"})
    EXPECT_FALSE(parse_run_mark(bad)) << bad;
  EXPECT_EQ(parse_run_mark("k:1:2:"), (RunMark{"k", 1, 2, ""}));
  nolm::testing::TempDir dir;
  std::filesystem::create_directory_symlink(dir.path(), dir / "link");
  EXPECT_EQ(data_dir_key(dir.path()), data_dir_key(dir / "link"));
  EXPECT_NE(data_dir_key(dir.path()), data_dir_key(dir.path() / "other"));
}

TEST(AgentProcesses, OnlyAnAgentThatStillRunsAsRecordedInThisBootIsEnded) {
  struct Case {
    const char* what;
    std::int64_t start_shift;  // added to the real start time
    bool other_boot;
    bool zombie;  // ended, not yet collected by its parent
    bool ended;
  };
  for (const Case& c : std::vector<Case>{
           {"as recorded", 0, false, false, true},
           {"its id reused by a later process", 1, false, false, false},
           {"recorded in another boot", 0, true, false, false},
           {"ended, its status not yet collected", 0, false, true, false},
       }) {
    Sleeper agent;
    ASSERT_GT(agent.pid(), 0);
    AgentProcessRecord record{"s1", static_cast<std::uint32_t>(agent.pid()),
                              agent.start() + c.start_shift,
                              c.other_boot ? std::string("another-boot") : current_boot_id()};
    if (c.zombie) {
      ::kill(agent.pid(), SIGKILL);
      ASSERT_TRUE(agent.ended());
    }
    auto ended = end_left_processes_blocking({record}, kDir);
    EXPECT_EQ(ended, (c.ended ? EndedProcesses{{"s1", 1}} : EndedProcesses{})) << c.what;
    if (c.ended) {
      EXPECT_TRUE(agent.ended()) << c.what;
    } else if (!c.zombie) {
      EXPECT_FALSE(process_ended(agent.pid())) << c.what;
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
  const auto start = leader.start();
  // The leader ends and is reaped: its id is free of a process, held by the group.
  ::kill(leader.pid(), SIGKILL);
  AgentProcessRecord record{"s1", static_cast<std::uint32_t>(leader.pid()), start,
                            current_boot_id()};
  ::waitpid(leader.pid(), nullptr, 0);
  auto ended = end_left_processes_blocking({record}, kDir);
  EXPECT_EQ(ended, (EndedProcesses{{"s1", 1}}));
  EXPECT_TRUE(eventually([member] { return process_ended(member); }));
  ::kill(member, SIGKILL);
  ::waitpid(member, nullptr, 0);
}

// A tool's shell in a session of its own, its agent and server gone: found
// by the mark it inherited, and only when the mark is of this data
// directory, names a server that no longer runs and the process came after
// that server.
TEST(AgentProcesses, AMarkedProcessIsEndedOnlyWhenAnEndedRunOfThisDataDirectoryLeftIt) {
  Sleeper live_server;
  const auto self_start = shared::process_start_time(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self_start);
  struct Case {
    const char* what;
    std::vector<std::string> env;
    bool ended;
  };
  const RunMark gone = gone_server("s1");
  auto with = [](RunMark mark, auto change) {
    change(mark);
    return marked(format_run_mark(mark));
  };
  const std::vector<Case> cases{
      {"left by an ended run of this data directory", marked(format_run_mark(gone)), true},
      {"of another data directory",
       with(gone, [](RunMark& m) { m.data_dir_key = "fedcba9876543210"; }), false},
      {"of a server that still runs",
       with(gone,
            [&](RunMark& m) {
              m.server_pid = static_cast<std::uint32_t>(live_server.pid());
              m.server_start = live_server.start();
            }),
       false},
      {"of this very process",
       with(gone,
            [&](RunMark& m) {
              m.server_pid = static_cast<std::uint32_t>(::getpid());
              m.server_start = *self_start;
            }),
       false},
      {"of a server whose id another process took since",
       with(gone,
            [&](RunMark& m) {
              m.server_pid = static_cast<std::uint32_t>(live_server.pid());
              m.server_start = live_server.start() - 1;
            }),
       true},
      {"older than the server it names",
       with(gone, [](RunMark& m) { m.server_start += 1'000'000'000; }), false},
      {"a mark that does not read", marked("not a mark"), false},
      {"no mark, the same command", {"PATH=/usr/bin:/bin"}, false},
  };
  for (const Case& c : cases) {
    Orphan left({"/bin/sleep", "300"}, c.env);
    ASSERT_GT(left.pid(), 0) << c.what;
    auto ended = end_left_processes_blocking({}, kDir);
    if (c.ended) {
      EXPECT_EQ(ended, (EndedProcesses{{"s1", 1}})) << c.what;
      EXPECT_TRUE(left.ended()) << c.what;
    } else {
      EXPECT_EQ(ended, EndedProcesses{}) << c.what;
      EXPECT_FALSE(process_ended(left.pid())) << c.what;
    }
  }
}

// Root reads every user's environment: the owner decides, not the read.
TEST(AgentProcesses, AnotherUsersMarkedProcessIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can start a process as another user";
  const RunMark gone = gone_server("s1");
  Orphan theirs({"/bin/sleep", "300"}, marked(format_run_mark(gone)), 65534);
  ASSERT_GT(theirs.pid(), 0);
  ASSERT_TRUE(eventually([&] {
    return shared::read_proc_file("/proc/" + std::to_string(theirs.pid()) + "/status")
               .find("\nUid:\t65534") != std::string::npos;
  }));
  EXPECT_EQ(end_left_processes_blocking({}, kDir), EndedProcesses{});
  EXPECT_FALSE(process_ended(theirs.pid()));
}

// What a marked shell started goes with it, though it dropped the mark
// from its environment; a shell that keeps starting more is ended whole.
TEST(AgentProcesses, EverythingBelowAMarkedProcessGoesEvenWhileItForks) {
  const RunMark gone = gone_server("s1");
  Orphan shell({"/bin/sh", "-c",
                "env -i /bin/sleep 300 & i=0; while [ $i -lt 400 ]; do /bin/sleep 300 & "
                "i=$((i+1)); done; wait"},
               marked(format_run_mark(gone)));
  ASSERT_GT(shell.pid(), 0);
  const auto group = static_cast<std::uint32_t>(shell.pid());
  auto members = [group] {
    std::vector<shared::ProcessEntry> out;
    for (auto& entry : shared::process_snapshot())
      if (entry.process_group == group && !process_ended(static_cast<pid_t>(entry.pid)))
        out.push_back(entry);
    return out;
  };
  // Ended at the end whatever the sweep did: they all share its group.
  struct GroupKill {
    pid_t group;
    ~GroupKill() { ::kill(-group, SIGKILL); }
  } cleanup{shell.pid()};
  ASSERT_TRUE(eventually([&] { return members().size() > 20; }, std::chrono::seconds(20)));
  const std::size_t seen = members().size();
  auto ended = end_left_processes_blocking({}, kDir);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_GE(ended["s1"], seen);
  EXPECT_TRUE(eventually([&] { return members().empty(); }))
      << members().size() << " of the shell's group still run";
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
