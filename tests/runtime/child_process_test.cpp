/*
 * Starts real system programs and checks what they are given and how they end: environment,
 * lookup, working folder, pipes, signals, process groups, time limits and output caps. Apart from
 * the run_capture cases, the tests share a fixture whose runtime has two threads: a Command is
 * spawned on its executor, and the reads, writes and waits are coroutines that the test thread
 * drives with block_on. What must hold however a child is started is repeated over a table of
 * start ways. The end of a grandchild is polled for by its pid, because a wait reports on the
 * direct child alone.
 */
#include "runtime/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "runtime/runtime.h"
#include "runtime/support.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace nolm::runtime {
namespace {

using namespace std::chrono_literals;
using nolm::testing::TempDir;
using testing::eventually;
using testing::process_ended;

// A child gets no variables by default, so scripts that call ls or sleep by bare name need this
// passed to them.
const Environment kSystemPath{{"PATH", "/usr/bin:/bin"}};

// The keeper the server starts its agents through, leaving what carries
// TEST_MARK when its starter ends.
std::string keeper_program() { return nolm::testing::built_program("src/nolm-helper"); }
// The second value is the name of the variable that serves as the mark, not its content; the
// keeper test further down sets that variable to a value of its own.
Command::Keeper keeper() { return {keeper_program(), "TEST_MARK"}; }

// The ways a child starts: posix_spawn, a fork that arms the parent-death
// signal, and through a keeper. Each must give the child the same world.
struct StartWay {
  // Goes into the failure messages, to tell which way broke when a check runs in a loop over all
  // of them.
  const char* name;
  bool die_with_parent = false;
  bool kept = false;
  // Overwrites die_with_parent whatever the command held before, but sets the keeper only for a
  // kept way. Apply it to a fresh command each time, or a keeper from an earlier round would stay.
  void apply(Command& command) const {
    command.die_with_parent = die_with_parent;
    if (kept) command.keeper = keeper();
  }
};
// No entry combines the parent-death signal with a keeper, so that pairing is not exercised by the
// loops below.
const StartWay kStartWays[] = {
    {"spawned"}, {"dies with its parent", true}, {"through a keeper", false, true}};

// GoogleTest builds a new fixture for each test, so every test has its own runtime. The locals of
// a test body, children and pipes among them, are destroyed before the fixture and thus before the
// runtime they were spawned on.
class ChildProcessTest : public ::testing::Test {
 protected:
  RunResult<ChildProcess> spawn(const Command& command) {
    return ChildProcess::spawn(runtime_.executor(), command);
  }
  // Takes the command by value because it is moved into the coroutine; callers in loops pass an
  // lvalue and keep theirs.
  RunResult<CapturedOutput> capture(Command command) {
    return runtime_.block_on(capture_output(std::move(command)));
  }
  // The iterator holds a descriptor on the folder while it lists it, and that one is counted too.
  // The number is therefore useful only when compared with another result of this function, where
  // the extra one cancels out.
  static std::size_t open_fd_count() {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator{});
  }

  Runtime runtime_{{.threads = 2}};
};

TEST_F(ChildProcessTest, ChildSeesExactlyTheEnvironmentPassed) {
  auto from_pairs = capture({.argv = {"/usr/bin/env"}, .env = {{"A", "1"}, {"B", "two words"}}});
  ASSERT_TRUE(from_pairs) << from_pairs.error();
  // The whole output is compared, so a single variable leaking in from the test's own environment
  // would fail this.
  EXPECT_EQ(from_pairs->stdout_text, "A=1\nB=two words\n");

  // Entries go through as given, in their order.
  auto from_entries =
      capture({.argv = {"/usr/bin/env"}, .env = std::vector<std::string>{"Z=1", "A=2"}});
  ASSERT_TRUE(from_entries) << from_entries.error();
  EXPECT_EQ(from_entries->stdout_text, "Z=1\nA=2\n");

  // Leaving env out means an empty environment, not an inherited one.
  auto empty = capture({.argv = {"/usr/bin/env"}});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->stdout_text, "");
}

TEST_F(ChildProcessTest, EnvironmentEditsReplaceAndRemoveEntries) {
  Environment env{{"PATH", "/bin"}, {"HOME", "/root"}};
  env.set("PATH", "/usr/bin");
  env.set("NOLM_HOME", "/data");
  env.remove("HOME");
  // The edited PATH keeps its first place although it was set again later, HOME is gone, and the
  // new name is added at the end.
  EXPECT_EQ(env.entries(), (std::vector<std::string>{"PATH=/usr/bin", "NOLM_HOME=/data"}));
  EXPECT_EQ(env.get("PATH"), "/usr/bin");
  // PAT is a prefix of the entry PATH=/usr/bin, so a lookup that compared only the leading
  // characters would wrongly find it.
  EXPECT_EQ(env.get("PAT"), std::nullopt);
}

TEST_F(ChildProcessTest, BareNameIsLookedUpInTheGivenPath) {
  // The name is resolved through the PATH meant for the child.
  auto through_env = capture({.argv = {"env"}, .env = kSystemPath});
  ASSERT_TRUE(through_env) << through_env.error();
  EXPECT_EQ(through_env->stdout_text, "PATH=/usr/bin:/bin\n");

  // An explicit search path wins, and the child's environment stays as given.
  auto explicit_path = capture({.argv = {"env"}, .search_path = "/nonexistent::/usr/bin"});
  ASSERT_TRUE(explicit_path) << explicit_path.error();
  EXPECT_EQ(explicit_path->stdout_text, "");

  // With neither a PATH in env nor a search path, the lookup fails rather than falling back to the
  // PATH of the test process.
  auto no_path = spawn({.argv = {"env"}});
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().text, "could not start env: No such file or directory (os error 2)");
}

TEST_F(ChildProcessTest, StartFailuresNameTheProgramAndTheCause) {
  TempDir dir;
  auto plain_file = dir.path() / "not-executable";
  // The content would be a valid script, so the missing execute permission is the one thing that
  // can stop it.
  std::ofstream(plain_file) << "#!/bin/sh\n";
  ::chmod(plain_file.c_str(), 0644);
  struct Case {
    Command command;
    std::string error;
  };
  // Two rows are easy to misread. A bare name that is found but may not be executed gives error
  // 13, not the error 2 of a name that was not found. A missing working folder also gives error 2,
  // and the message names the program rather than the folder.
  Case cases[] = {
      {{.argv = {"nolm-no-such-program"}, .env = kSystemPath},
       "could not start nolm-no-such-program: No such file or directory (os error 2)"},
      {{.argv = {"/nonexistent/program"}},
       "could not start /nonexistent/program: No such file or directory (os error 2)"},
      {{.argv = {plain_file.string()}},
       "could not start " + plain_file.string() + ": Permission denied (os error 13)"},
      {{.argv = {"not-executable"}, .search_path = dir.path().string()},
       "could not start not-executable: Permission denied (os error 13)"},
      {{.argv = {"/bin/pwd"}, .cwd = (dir.path() / "missing").string()},
       "could not start /bin/pwd: No such file or directory (os error 2)"},
      {{}, "could not start a program: no program was given"},
  };
  std::size_t fds_before = open_fd_count();
  // A child that dies with its parent, or one under a keeper, starts
  // another way, and fails alike.
  for (const StartWay& way : kStartWays) {
    // Copied on purpose: the lines below change the command, and the next start way must begin
    // from the unchanged case.
    for (auto c : cases) {
      // Piping all three streams gives the failing start the most descriptors to close again,
      // which is what the count after the loops checks.
      c.command.std_in = c.command.std_out = c.command.std_err = Stdio::piped();
      way.apply(c.command);
      auto child = spawn(c.command);
      ASSERT_FALSE(child);
      EXPECT_EQ(child.error().text, c.error) << way.name;
      // Callers reword a start failure through its cause.
      EXPECT_EQ(child.error().kind, RunFailure::Kind::not_started);
      // The text is a prefix, a colon and the cause. For the last case the cause is "no program
      // was given", so it need not come from a system error.
      EXPECT_TRUE(c.error.ends_with(": " + child.error().cause)) << c.error;
      EXPECT_EQ(child.error().reason(), child.error().cause);
    }
  }
  EXPECT_EQ(open_fd_count(), fds_before) << "a failed start left a pipe open";
}

TEST_F(ChildProcessTest, RunsInTheGivenWorkingFolder) {
  TempDir dir;
  for (const StartWay& way : kStartWays) {
    Command command{.argv = {"/bin/pwd"}, .cwd = dir.path().string()};
    way.apply(command);
    auto out = capture(command);
    ASSERT_TRUE(out) << way.name << ": " << out.error();
    // pwd prints the path with symbolic links resolved, so the expected path has to be resolved as
    // well.
    EXPECT_EQ(out->stdout_text, std::filesystem::canonical(dir.path()).string() + "\n");
  }
}

TEST_F(ChildProcessTest, AChildThatDiesWithItsParentIsKilledWhenItsStarterEnds) {
  // The kernel's signal comes when the starting thread ends: a thread of
  // its own stands for this process here.
  auto start = [&](bool die_with_parent) {
    // Optional because the result is made inside the thread but has to outlive it.
    std::optional<Result<ChildProcess>> child;
    // The spawn has to be called on this thread itself, since the parent-death signal is tied to
    // the thread that forked. The join right after it means that the thread has ended before the
    // caller looks at the child.
    std::thread([&] {
      child = spawn({.argv = {"/bin/sleep", "30"},
                     .group = ProcessGroup::new_session,
                     .die_with_parent = die_with_parent});
    }).join();
    EXPECT_TRUE(*child) << child->error();
    return std::move(**child);
  };
  ChildProcess dying = start(true);
  auto status = runtime_.block_on(dying.wait());
  ASSERT_TRUE(status) << status.error();
  // Left alone, sleep would end with code 0 after 30 seconds, so the signal shows that the kernel
  // ended it early.
  EXPECT_EQ(status->signal, SIGKILL);

  ChildProcess lasting = start(false);
  EXPECT_EQ(lasting.try_wait().value(), std::nullopt) << "others outlive the thread";
}

TEST_F(ChildProcessTest, CatEchoesStdinLineByLine) {
  auto child = spawn({.argv = {"/bin/cat"}, .std_in = Stdio::piped(), .std_out = Stdio::piped()});
  ASSERT_TRUE(child) << child.error();
  auto input = child->take_stdin();
  auto output = child->take_stdout();
  ASSERT_TRUE(input && output);
  EXPECT_FALSE(child->take_stdin()) << "a pipe is handed out once";
  EXPECT_FALSE(child->take_stderr()) << "stderr was not piped";

  auto lines = runtime_.block_on(
      [](PipeWriter& in, PipeReader& out) -> asio::awaitable<Result<std::vector<std::string>>> {
        // The coroutine gets the pipes as parameters, which live in its own frame, so it needs
        // nothing from the temporary lambda object.
        std::vector<std::string> got;
        CO_TRY_VOID(co_await in.write_all("one\n\ntwo\n"));
        // cat ends only when its input does. Without this close the loop below would never see the
        // end of the output.
        in.close();
        for (;;) {
          auto line_or = co_await out.read_line();
          auto line = CO_TRY(std::move(line_or));
          // An empty optional is the end of the stream, while an empty string is an empty line.
          // Testing the string instead would stop after "one".
          if (!line) break;
          got.push_back(*line);
        }
        co_return got;
      }(*input, *output));
  ASSERT_TRUE(lines) << lines.error();
  EXPECT_EQ(*lines, (std::vector<std::string>{"one", "", "two"}));
  auto status = runtime_.block_on(child->wait());
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->success());
}

TEST_F(ChildProcessTest, LargeInputStreamsThroughWhileBeingRead) {
  // More than a pipe holds both ways: writing all before reading would stall.
  auto child = spawn({.argv = {"/bin/cat"}, .std_in = Stdio::piped(), .std_out = Stdio::piped()});
  ASSERT_TRUE(child) << child.error();
  std::string payload;
  // This comes to 1,088,890 bytes, far more than the 64 KiB that a Linux pipe holds by default.
  for (int i = 0; i < 100000; ++i) payload += "line " + std::to_string(i) + "\n";
  auto input = std::move(*child->take_stdin());
  auto output = std::move(*child->take_stdout());
  // The writer runs on the runtime's threads while this thread reads. Its captures stay valid
  // while it writes, because cat ends its output, and so lets read_to_end return, only after the
  // input is closed.
  asio::co_spawn(
      runtime_.executor(),
      [&]() -> asio::awaitable<void> {
        (void)co_await input.write_all(payload);
        input.close();
      },
      asio::detached);
  auto echoed = runtime_.block_on(output.read_to_end());
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(echoed->size(), payload.size());
  // Compared as a plain bool, so that a mismatch does not print two strings of a megabyte each.
  EXPECT_TRUE(*echoed == payload);
}

TEST_F(ChildProcessTest, LastLineWithoutNewlineIsStillALine) {
  auto child = spawn({.argv = {"/bin/sh", "-c", "printf 'a\\nb'"}, .std_out = Stdio::piped()});
  ASSERT_TRUE(child) << child.error();
  auto out = std::move(*child->take_stdout());
  auto first = runtime_.block_on(out.read_line());
  auto second = runtime_.block_on(out.read_line());
  auto end = runtime_.block_on(out.read_line());
  EXPECT_EQ(first.value(), "a");
  EXPECT_EQ(second.value(), "b");
  // After the unfinished line comes the end, not one more empty line.
  EXPECT_EQ(end.value(), std::nullopt);
}

// A bounded read takes no more than asked from the pipe: what follows stays
// for the next read, line reads included.
TEST_F(ChildProcessTest, ABoundedReadLeavesTheRestInThePipe) {
  auto child =
      spawn({.argv = {"/bin/sh", "-c", "printf 'ab\\ncd\\nef'"}, .std_out = Stdio::piped()});
  ASSERT_TRUE(child) << child.error();
  auto out = std::move(*child->take_stdout());
  std::string first;
  // Takes three rounds, one each for a, b and the newline.
  while (!first.ends_with('\n')) {
    auto piece = runtime_.block_on(out.read_some(1));
    ASSERT_TRUE(piece) << piece.error();
    // At the end of the stream read_some gives an empty string, so this check also keeps the loop
    // from running forever if the newline never comes.
    ASSERT_EQ(piece->size(), 1u);
    first += *piece;
  }
  EXPECT_EQ(first, "ab\n");
  EXPECT_EQ(runtime_.block_on(out.read_line()).value(), "cd");
  // The number is an upper limit: five bytes are asked for, and the two that are left come back
  // without waiting for more.
  EXPECT_EQ(runtime_.block_on(out.read_some(5)).value(), "ef");
  EXPECT_EQ(runtime_.block_on(out.read_some(5)).value(), "");
}

// A reader's read size bounds each read from the pipe; lines still come
// whole, however long.
TEST_F(ChildProcessTest, TheReadSizeBoundsEachReadButNotALine) {
  auto child =
      spawn({.argv = {"/bin/sh", "-c", "printf 'abcdefgh\\nij'"}, .std_out = Stdio::piped()});
  ASSERT_TRUE(child) << child.error();
  auto out = std::move(*child->take_stdout());
  out.set_read_size(3);
  // Wait for everything to be written, so one read could take it all.
  ASSERT_TRUE(runtime_.block_on(child->wait()));
  // With reads of three bytes the stream comes as "abc", "def", "gh\n" and "ij". The first is
  // returned as it is, the next two are joined into the line "defgh", and the last becomes a line
  // at the end of the stream. Waiting for the child first is possible because these 11 bytes fit
  // in the pipe.
  EXPECT_EQ(runtime_.block_on(out.read_some()).value(), "abc");
  EXPECT_EQ(runtime_.block_on(out.read_line()).value(), "defgh");
  EXPECT_EQ(runtime_.block_on(out.read_line()).value(), "ij");
  EXPECT_EQ(runtime_.block_on(out.read_line()).value(), std::nullopt);
}

TEST_F(ChildProcessTest, ReportsExitCodesAndSignals) {
  // Just one of code and signal is set in each case, and the other must come back empty.
  struct Case {
    std::string script;
    std::optional<int> code;
    std::optional<int> signal;
    std::string text;
  };
  // In the last script $$ is the shell itself, so the child really dies of the signal. The result
  // must say so, and not turn it into a code such as the 143 (128 + 15) that shells report.
  const Case cases[] = {
      {"exit 0", 0, std::nullopt, "exit status: 0"},
      {"exit 3", 3, std::nullopt, "exit status: 3"},
      {"exit 255", 255, std::nullopt, "exit status: 255"},
      {"kill -TERM $$", std::nullopt, SIGTERM, "signal: 15 (SIGTERM)"},
  };
  // A keeper ends as its program did.
  for (const StartWay& way : kStartWays) {
    for (const auto& c : cases) {
      Command command{.argv = {"/bin/sh", "-c", c.script}};
      way.apply(command);
      auto child = spawn(command);
      ASSERT_TRUE(child) << child.error();
      auto status = runtime_.block_on(child->wait());
      ASSERT_TRUE(status) << status.error();
      EXPECT_EQ(status->code, c.code) << c.script << ", " << way.name;
      EXPECT_EQ(status->signal, c.signal) << c.script << ", " << way.name;
      // An empty code never equals 0, so this also expects no success from the child that was
      // ended by a signal.
      EXPECT_EQ(status->success(), c.code == 0) << c.script;
      EXPECT_EQ(to_string(*status), c.text);
      // Waiting again gives the same answer.
      EXPECT_EQ(runtime_.block_on(child->wait())->code, c.code);
    }
  }
}

// Under a keeper the child is still the program to its starter: its pid,
// its streams, its kill and its group.
TEST_F(ChildProcessTest, AKeptProgramIsReachedAsIfStartedItself) {
  auto child = spawn({.argv = {"/bin/cat"},
                      .std_in = Stdio::piped(),
                      .std_out = Stdio::piped(),
                      .group = ProcessGroup::new_group,
                      .keeper = keeper()});
  ASSERT_TRUE(child) << child.error();
  const pid_t pid = child->pid();
  // Shows that pid() is the program's and not the keeper's. The path is resolved because /bin may
  // be a link to another folder.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe"),
            std::filesystem::canonical("/bin/cat"));
  EXPECT_NE(::getppid(), pid);
  EXPECT_NE(::getpgid(pid), pid) << "the keeper leads the group";
  auto in = std::move(*child->take_stdin());
  auto out = std::move(*child->take_stdout());
  ASSERT_TRUE(runtime_.block_on(in.write_all("through\n")));
  EXPECT_EQ(runtime_.block_on(out.read_line()).value(), "through");
  // The end of its input is the program's own: no copy held elsewhere.
  in.close();
  EXPECT_EQ(runtime_.block_on(out.read_line()).value(), std::nullopt);
  EXPECT_TRUE(runtime_.block_on(child->wait())->success());

  // Each round uses one of the two ways to end a kept program. The wait must report SIGKILL in
  // both, and the program's pid is looked at separately, since the wait alone does not prove that
  // the program behind the keeper is gone.
  for (bool group : {false, true}) {
    auto sleeper = spawn(
        {.argv = {"/bin/sleep", "100"}, .group = ProcessGroup::new_group, .keeper = keeper()});
    ASSERT_TRUE(sleeper) << sleeper.error();
    const pid_t program = sleeper->pid();
    ASSERT_TRUE(group ? sleeper->kill_group() : sleeper->kill());
    auto status = runtime_.block_on(sleeper->wait());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_TRUE(eventually([&] { return process_ended(program); })) << group;
  }
  // Kept outside the block, because the check comes after the child object is destroyed; that
  // alone must end the program, with no kill call and no group of its own.
  pid_t dropped = -1;
  {
    auto sleeper = spawn({.argv = {"/bin/sleep", "100"}, .keeper = keeper()});
    ASSERT_TRUE(sleeper) << sleeper.error();
    dropped = sleeper->pid();
  }
  EXPECT_TRUE(eventually([&] { return process_ended(dropped); }));
}

// The keeper's work: its starter ends (by SIGKILL, with no word to anyone),
// and the program ends, with what it detached that lost the mark; what
// still carries it is left for the starter's next start.
TEST_F(ChildProcessTest, AKeeperEndsWhatLostTheMarkOnceItsStarterEnds) {
  TempDir dir;
  const auto pid_file = dir.path() / "pids";
  // Leaves three pids in the file, in this order: a sleep whose environment env -i has emptied,
  // mark included; a sleep that still carries the mark; and the shell itself, which keeps its pid
  // through exec. setsid takes both sleeps out of the program's group, so killing that group would
  // not reach them. The list is written under another name and then renamed, so that the file is
  // complete as soon as it exists.
  const std::string program =
      "(env -i setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $! >\"$PID_FILE.part\"); "
      "(setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $! >>\"$PID_FILE.part\"); "
      "echo $$ >>\"$PID_FILE.part\"; mv \"$PID_FILE.part\" \"$PID_FILE\"; exec sleep 600";
  // The starter stands for the server: the keeper's parent, handing it the
  // report on descriptor 3.
  const std::string starter =
      "\"$KEEPER\" --keep $$ 3 TEST_MARK -- /bin/sh sh -c '" + program + "' 3>/dev/null & wait";
  // The program text holds no single quotes, so it can stand inside those of the starter script,
  // and its $$ and $! are expanded by the inner shell. The $$ after --keep is the starter's own
  // pid. The final wait keeps the starter alive as the keeper's parent until the test kills it.
  auto started = spawn({.argv = {"/bin/sh", "-c", starter},
                        .env = {{"PATH", "/usr/bin:/bin"},
                                {"KEEPER", keeper_program()},
                                {"PID_FILE", pid_file.string()},
                                {"TEST_MARK", "run-1"}},
                        .group = ProcessGroup::new_group});
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file); }, 30s));
  std::ifstream in(pid_file);
  // A number missing from the file leaves a zero, which the checks below catch before any pid is
  // used.
  pid_t bare = 0, marked = 0, program_pid = 0;
  in >> bare >> marked >> program_pid;
  ASSERT_GT(bare, 0);
  ASSERT_GT(marked, 0);
  ASSERT_GT(program_pid, 0);
  // Held by descriptors: their numbers may be taken again once they are gone.
  struct Held {
    int fd;
    explicit Held(pid_t pid) : fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    // Runs at the end of the test and also when an assertion returns early, so that none of the
    // sleeps of 600 seconds stays behind. The marked one is expected to survive the keeper and is
    // ended here.
    ~Held() {
      ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
      ::close(fd);
    }
  } held_bare(bare), held_marked(marked), held_program(program_pid);
  ASSERT_GE(held_bare.fd, 0);
  ASSERT_GE(held_marked.fd, 0);
  std::ifstream stat("/proc/" + std::to_string(program_pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The line reads like "57 (sleep) S 41 ...", with the parent's pid after the state. The name may
  // itself contain brackets, so the last closing one is searched for; four characters on, past the
  // bracket, a space, the state letter and a space, the number 41 begins.
  const pid_t keeper_pid = std::stoi(line.substr(line.rfind(')') + 4));
  // All four must be alive now, or finding them ended later would prove nothing about the keeper.
  for (pid_t pid : {bare, marked, program_pid, keeper_pid}) ASSERT_FALSE(process_ended(pid));

  // Kills the starter alone. Killing its group here would take the keeper along before it could do
  // its work.
  ASSERT_TRUE(started->kill());
  EXPECT_EQ(runtime_.block_on(started->wait())->signal, SIGKILL);
  EXPECT_TRUE(eventually([&] { return process_ended(bare); }, 15s))
      << "what lost the mark outlived the keeper's starter";
  EXPECT_TRUE(eventually([&] { return process_ended(program_pid); }, 15s));
  EXPECT_TRUE(eventually([&] { return process_ended(keeper_pid); }, 15s));
  EXPECT_FALSE(process_ended(marked)) << "what carries the mark is the next start's";
  (void)started->kill_group();
}

TEST_F(ChildProcessTest, StreamsCanBeNullPipedOrAFile) {
  TempDir dir;
  auto log_path = dir.path() / "log";
  int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(log, 0);
  // cat finds the end of its input at once on the null stream, so the script goes on to its two
  // echoes. The log descriptor is closed right after the start, which shows that the child has a
  // copy of its own.
  auto child = spawn({.argv = {"/bin/sh", "-c", "cat; echo out; echo err >&2"},
                      .std_in = Stdio::null(),
                      .std_out = Stdio::from_fd(log),
                      .std_err = Stdio::piped()});
  ::close(log);
  ASSERT_TRUE(child) << child.error();
  auto err = runtime_.block_on(child->take_stderr()->read_to_end());
  EXPECT_EQ(err.value(), "err\n");
  EXPECT_TRUE(runtime_.block_on(child->wait())->success());
  // Read only after the wait, when the shell has written all it is going to write.
  std::ifstream file(log_path);
  std::string written((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(written, "out\n");
}

TEST_F(ChildProcessTest, ChildGetsOnlyItsThreeStreamsAndDefaultSignals) {
  // A descriptor someone left inheritable must not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  // A number below 3 would be hidden among the child's own three streams, and the listing could
  // not show the leak.
  ASSERT_GE(leaked, 3);
  for (const StartWay& way : kStartWays) {
    // $$ names the shell, so its descriptors are listed and not those of ls, which opens one more
    // for the folder it reads.
    Command listing{.argv = {"/bin/sh", "-c", "ls /proc/$$/fd"}, .env = kSystemPath};
    way.apply(listing);
    auto fds = capture(listing);
    ASSERT_TRUE(fds) << fds.error();
    EXPECT_EQ(fds->stdout_text, "0\n1\n2\n") << way.name;

    // This process ignores SIGPIPE for its pipes; the child must not, and it
    // starts with no signal blocked.
    Command status{.argv = {"/bin/grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"}};
    way.apply(status);
    auto masks = capture(status);
    ASSERT_TRUE(masks) << masks.error();
    // Both start with all bits set, so a mask that was not read cannot pass for an empty one.
    unsigned long long blocked = ~0ull, ignored = ~0ull;
    ASSERT_EQ(
        std::sscanf(masks->stdout_text.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2)
        << masks->stdout_text;
    EXPECT_EQ(blocked, 0u) << way.name;
    // Signal n has bit n - 1 in these masks: SIGPIPE is 13 on Linux, so bit 12, or 0x1000, is
    // tested.
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << way.name;
  }
  ::close(leaked);
}

TEST_F(ChildProcessTest, KillEndsTheChild) {
  auto child = spawn({.argv = {"/bin/sleep", "100"}});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->try_wait().value(), std::nullopt);
  ASSERT_TRUE(child->kill());
  auto status = runtime_.block_on(child->wait());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(child->kill()) << "killing an ended child is not an error";
}

TEST_F(ChildProcessTest, DestroyingARunningChildKillsAndReapsIt) {
  pid_t pid = -1;
  {
    auto child = spawn({.argv = {"/bin/sleep", "100"}});
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
    // Signal 0 sends nothing and only asks whether the pid exists. A zombie still counts as
    // existing, which is why the failing call after the block proves that the child was reaped.
    ASSERT_EQ(::kill(pid, 0), 0);
  }
  // Reaped, not a zombie: the pid is gone at once.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ChildProcessTest, ChildLeftRunningOnDropIsReapedWhenItEnds) {
  pid_t pid = -1;
  {
    auto child = spawn({.argv = {"/bin/sleep", "100"}, .kill_on_drop = false});
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
  }
  EXPECT_EQ(::kill(pid, 0), 0) << "the child should still run";
  ::kill(pid, SIGKILL);
  // The pid vanishes only once this process has reaped the child, although the object that stood
  // for it is long gone. That happens some time after the kill, hence the polling.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) == -1 && errno == ESRCH; }));
}

TEST_F(ChildProcessTest, OwnGroupAndSession) {
  auto grouped = spawn({.argv = {"/bin/sleep", "100"}, .group = ProcessGroup::new_group});
  ASSERT_TRUE(grouped) << grouped.error();
  // A group leader's group has its own pid as number. The session must stay that of the test,
  // which sets this apart from new_session below.
  EXPECT_EQ(::getpgid(grouped->pid()), grouped->pid());
  EXPECT_EQ(::getsid(grouped->pid()), ::getsid(0));

  auto session = spawn({.argv = {"/bin/sleep", "100"}, .group = ProcessGroup::new_session});
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(::getsid(session->pid()), session->pid());

  auto plain = spawn({.argv = {"/bin/sleep", "100"}});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(::getpgid(plain->pid()), ::getpgid(0));
  // The child shares the test's own group here, so a kill that was carried out would end the test
  // process too.
  EXPECT_EQ(plain->kill_group().error(),
            "could not kill the group of /bin/sleep: it has no group of its own");
}

// Starts `sh` in a group of its own with a background sleep; gives the child
// and the grandchild's pid.
std::pair<ChildProcess, pid_t> start_family(Runtime& runtime, ProcessGroup group) {
  auto child = ChildProcess::spawn(runtime.executor(),
                                   {.argv = {"/bin/sh", "-c", "sleep 100 & echo $!; sleep 100"},
                                    .env = kSystemPath,
                                    .std_out = Stdio::piped(),
                                    .group = group});
  EXPECT_TRUE(child) << child.error();
  auto out = std::move(*child->take_stdout());
  // Reads just the line with the pid. Both sleeps hold this pipe open, so reading to the end would
  // take 100 seconds. They write nothing, so the reader can go when this function returns.
  auto line = runtime.block_on(out.read_line());
  EXPECT_TRUE(line && *line);
  return {std::move(*child), std::stoi(**line)};
}

TEST_F(ChildProcessTest, KillGroupEndsTheGrandchildToo) {
  for (auto group : {ProcessGroup::new_group, ProcessGroup::new_session}) {
    // The shell is the child and its background sleep the grandchild. Killing the shell alone
    // would leave that sleep running, so its end shows that the signal went to the whole group.
    auto [child, grandchild] = start_family(runtime_, group);
    ASSERT_FALSE(process_ended(grandchild));
    ASSERT_TRUE(child.kill_group());
    EXPECT_EQ(runtime_.block_on(child.wait())->signal, SIGKILL);
    EXPECT_TRUE(eventually([&] { return process_ended(grandchild); }));
  }
}

TEST_F(ChildProcessTest, DestroyingAGroupLeaderKillsItsGroup) {
  pid_t grandchild = -1;
  {
    auto [child, pid] = start_family(runtime_, ProcessGroup::new_group);
    grandchild = pid;
    ASSERT_FALSE(process_ended(grandchild));
  }
  EXPECT_TRUE(eventually([&] { return process_ended(grandchild); }));
}

TEST(RunCapture, GivesExitCodeAndBothOutputs) {
  auto out = run_capture({"/bin/sh", "-c", "echo out; echo err >&2; exit 4"}, kSystemPath);
  ASSERT_TRUE(out) << out.error();
  // A program that ran and ended with a failing code is still a successful capture; the error side
  // is for runs that could not start or were cut short.
  EXPECT_EQ(out->status.code, 4);
  EXPECT_EQ(out->stdout_text, "out\n");
  EXPECT_EQ(out->stderr_text, "err\n");

  auto missing = run_capture({"nolm-no-such-program"}, kSystemPath);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text,
            "could not start nolm-no-such-program: No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().kind, RunFailure::Kind::not_started);
}

TEST(RunCapture, TimeoutKillsTheProgramAndItsDescendants) {
  TempDir dir;
  auto pid_file = dir.path() / "pid";
  auto start = std::chrono::steady_clock::now();
  // The background sleep keeps stdout open, so only killing the group ends the run.
  auto out = run_capture({"/bin/sh", "-c", "sleep 100 & echo $! > " + pid_file.string() + "; wait"},
                         kSystemPath, dir.path().string(), 200ms);
  // Far below the 100 seconds of the sleep, with room above the limit of 200 ms for a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text, "/bin/sh timed out after 200 ms");
  EXPECT_EQ(out.error().kind, RunFailure::Kind::timed_out);
  // Only a start failure has a shorter reason, its cause; for a timeout the reason is the whole
  // text.
  EXPECT_EQ(out.error().reason(), out.error().text);
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually([&] { return process_ended(grandchild); }));
}

TEST_F(ChildProcessTest, OutputPastTheCapIsToldApartFromOtherFailures) {
  // echo writes 11 bytes, ten digits and a newline, against a cap of 4. The empty optional before
  // the cap sets no time limit.
  auto out = runtime_.block_on(capture_output(
      {.argv = {"/bin/sh", "-c", "echo 0123456789"}, .env = kSystemPath}, std::nullopt, 4));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text, "/bin/sh wrote more than 4 bytes");
  EXPECT_EQ(out.error().kind, RunFailure::Kind::output_cap);
}

// The kind is the program's run, not its wording: a program whose own name
// reads like a timeout or a start failure is not taken for one.
TEST_F(ChildProcessTest, AFailuresKindDoesNotFollowItsWording) {
  TempDir dir;
  // The name holds both wordings, and the program does start and does write too much. Code that
  // searched the message for either phrase would report the wrong kind.
  const auto odd = dir.path() / "could not start x: timed out after 5 ms";
  nolm::testing::write_file(odd, "#!/bin/sh\necho 0123456789\n");
  std::filesystem::permissions(odd, std::filesystem::perms::owner_all);
  auto capped = runtime_.block_on(
      capture_output({.argv = {odd.string()}, .env = kSystemPath}, std::nullopt, 4));
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, RunFailure::Kind::output_cap);
  EXPECT_EQ(capped.error().reason(), odd.string() + " wrote more than 4 bytes");

  // The limit is given in whole milliseconds, also above one second.
  EXPECT_EQ(timed_out("git", 1500ms).text, "git timed out after 1500 ms");
  EXPECT_EQ(timed_out("git", 1500ms).kind, RunFailure::Kind::timed_out);
  // Handed on as a plain error, a failure is its text.
  Result<int> passed = std::unexpected(timed_out("gh", 5ms));
  EXPECT_EQ(passed.error(), "gh timed out after 5 ms");
}

}  // namespace
}  // namespace nolm::runtime
