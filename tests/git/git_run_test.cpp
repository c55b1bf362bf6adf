// The git runner: its three kinds of environment, its failure texts, the
// decoding of its output, and killing git at its limit or when the caller
// stops waiting.

#include "git/git_run.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "shared/process_alive.h"
#include "support/eventually.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace nolm::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nolm::testing::eventually;
using nolm::testing::git_in;
using nolm::testing::read_file;
using nolm::testing::run;
using nolm::testing::TempDir;
using nolm::testing::write_file;

// Drives the runner's coroutines to their end, first against a real repository and then against a
// shell script that stands in for git. The script leaves its process id and the variables it saw
// in files, which the tests read back to learn how it was started and whether it is still alive.
// The fixture changes PATH for the whole process, so its destructor has to put the old value back
// before another test looks up a program.
TEST(GitRunTest, FailureTextsAndOutputAsGitGivesThem) {
  TempDir dir;
  nolm::testing::init_repo(dir.path());
  nolm::testing::commit_file(dir.path(), "a", "one\n");

  // With --quiet git fails without writing an error, so the runner has to make up the text from
  // the command name.
  auto quiet = run(git_run(dir.path(), args_of("rev-parse", "--verify", "--quiet", "nope")));
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error(), "git rev-parse failed");
  auto loud = run(git_run(dir.path(), args_of("rev-parse", "--verify", "nope")));
  ASSERT_FALSE(loud);
  EXPECT_EQ(loud.error(), "fatal: Needed a single revision");
  auto done = run(git_exec(dir.path(), args_of("tag", "--end-of-options", "v1")));
  EXPECT_TRUE(done) << done.error();
  // The same command fails now because the call before it has created the tag, so the order of the
  // two matters.
  auto again = run(git_exec(dir.path(), args_of("tag", "--end-of-options", "v1")));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "fatal: tag 'v1' already exists");

  // The whole output, its line feed included; git_output trims.
  EXPECT_EQ(run(git_run(dir.path(), args_of("rev-parse", "--abbrev-ref", "HEAD"))), "main\n");
  EXPECT_EQ(run(git_output(dir.path(), args_of("rev-parse", "--abbrev-ref", "HEAD"))), "main");
  // Success without output and plain failure look the same to a caller of git_output: both give no
  // value.
  EXPECT_EQ(run(git_output(dir.path(), args_of("tag", "--list", "none*"))), std::nullopt);
  EXPECT_EQ(run(git_output(dir.path(), args_of("rev-parse", "--verify", "-q", "nope"))),
            std::nullopt);
  EXPECT_EQ(run(git_count(dir.path(), args_of("rev-list", "--count", "HEAD"))), 1u);
  // This command succeeds but prints a hash, which is no 32-bit decimal, so there is no count.
  EXPECT_EQ(run(git_count(dir.path(), args_of("rev-parse", "HEAD"))), std::nullopt);

  // Bytes that are not UTF-8 are replaced.
  write_file(dir.path() / "bad",
             "a\xff"
             "b");
  // The -w option stores the object, so that cat-file can read it back. The byte ff cannot occur
  // in UTF-8 and becomes U+FFFD, the bytes ef bf bd. The literals are split before b because it
  // would otherwise count as another hex digit of the escape.
  std::string blob = git_in(dir.path(), {"hash-object", "-w", "bad"});
  EXPECT_EQ(run(git_run(dir.path(), args_of("cat-file", "blob", blob))),
            "a\xef\xbf\xbd"
            "b");
}

TEST(GitRunTest, CountsAreUnsigned32BitDecimals) {
  // The whole text must be one number, so "1 2" and "0x1" are refused instead of being read as 1
  // and 0. A single leading plus is allowed. 4294967295 is the largest value that fits, and one
  // more gives nothing.
  const std::pair<const char*, std::optional<uint32_t>> cases[] = {
      {"0", 0u},
      {"+7", 7u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"1 2", std::nullopt},
      {"0x1", std::nullopt},
      {"++1", std::nullopt},
  };
  for (auto [text, count] : cases) EXPECT_EQ(parse_count(text), count) << text;
}

// A fake "git" first on PATH: it notes the variables it was given, or hangs.
class FakeGitTest : public ::testing::Test {
 protected:
  FakeGitTest() {
    // The value is copied into a string because the pointer from getenv may not survive a later
    // setenv, and a string must not be built from null when PATH is unset.
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    // Values inherited from the surrounding shell would show up in the script's report and be
    // mistaken for the runner's own.
    for (const char* name : {"GIT_OPTIONAL_LOCKS", "GIT_TERMINAL_PROMPT", "GIT_INDEX_FILE"})
      unsetenv(name);
    const fs::path bin = dir_.path() / "bin";
    fs::create_directories(bin);
    // The process id is written first, so it is there for the hang and quiet branches too. exec
    // turns the shell into sleep under the same id, so that id tells whether the hanging process
    // lives. ${NAME-unset} prints "unset" only for an absent variable, not for an empty one.
    write_file(
        bin / "git",
        "#!/bin/sh\n"
        "echo $$ > \"" +
            pid_file().string() +
            "\"\n"
            "if [ \"$1\" = hang ]; then exec sleep 30; fi\n"
            "if [ \"$1\" = quiet ]; then exit 3; fi\n"
            "echo \"locks=${GIT_OPTIONAL_LOCKS-unset} prompt=${GIT_TERMINAL_PROMPT-unset}\" > \"" +
            env_file().string() +
            "\"\n"
            "echo out\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    // The old PATH stays behind the new directory because the script itself needs to find sleep.
    setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
  }
  ~FakeGitTest() override { setenv("PATH", old_path_.c_str(), 1); }

  fs::path pid_file() const { return dir_.path() / "pid"; }
  fs::path env_file() const { return dir_.path() / "env"; }
  // stoul stops at the line feed after the number and throws if there is no number, so the script
  // must have started before this is called.
  uint32_t fake_pid() const { return static_cast<uint32_t>(std::stoul(read_file(pid_file()))); }

  TempDir dir_;
  std::string old_path_;
};

TEST_F(FakeGitTest, ReadsChangesAndRemoteCommandsEachGetTheirOwnVariables) {
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* env;
  };
  const fs::path here = dir_.path();
  // The script treats these commands alike, so the differences come from the function called:
  // git_run turns optional locks off, git_remote turns the prompt off, git_exec sets neither, and
  // git_run_env passes on the given pair.
  const Case cases[] = {
      {"read", [&] { (void)run(git_run(here, args_of("status"))); }, "locks=0 prompt=unset\n"},
      {"change", [&] { (void)run(git_exec(here, args_of("checkout"))); },
       "locks=unset prompt=unset\n"},
      {"remote", [&] { (void)run(git_remote(here, args_of("fetch"))); }, "locks=unset prompt=0\n"},
      {"extra",
       [&] { (void)run(git_run_env(here, args_of("add"), env_of("GIT_OPTIONAL_LOCKS", "1"))); },
       "locks=1 prompt=unset\n"},
  };
  for (const auto& c : cases) {
    // A call overwrites the file of the one before, so it has to be read before the next call.
    c.call();
    EXPECT_EQ(read_file(env_file()), c.env) << c.what;
  }
}

TEST_F(FakeGitTest, EmptyStandardErrorNamesTheCommand) {
  auto quiet = run(git_run(dir_.path(), args_of("quiet", "x")));
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error(), "git quiet failed");
}

TEST_F(FakeGitTest, AGitThatCannotStartGivesTheSystemsReason) {
  // PATH now holds only a directory that does not exist, so neither the script nor a real git can
  // be found.
  setenv("PATH", (dir_.path() / "nothing").c_str(), 1);
  auto missing = run(run_git(dir_.path(), args_of("status"), {}));
  EXPECT_FALSE(missing.ok);
  EXPECT_FALSE(missing.timed_out);
  EXPECT_EQ(missing.err, "No such file or directory (os error 2)");
}

TEST_F(FakeGitTest, GitIsKilledAtItsLimit) {
  auto hung = run(run_git(dir_.path(), args_of("hang"), {}, 300ms));
  EXPECT_FALSE(hung.ok);
  EXPECT_TRUE(hung.timed_out);
  // Checked without polling: the process must already be gone when run_git returns at its limit.
  EXPECT_FALSE(shared::process_alive(fake_pid()));
  auto remote = run(git_remote(dir_.path(), args_of("hang"), 300ms));
  EXPECT_TRUE(remote.timed_out);
}

TEST_F(FakeGitTest, GitIsKilledWhenTheCallerStopsWaiting) {
  using namespace boost::asio::experimental::awaitable_operators;
  const fs::path here = dir_.path();
  // The path is a parameter and not a capture because parameters are copied into the coroutine's
  // frame, while captures live in the lambda object.
  run([](fs::path here) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 300ms);
    // The || operator ends with whichever side completes first and cancels the other. The script
    // sleeps for 30 seconds, so the timer wins at 300 ms, which is index 1, and git_run is
    // cancelled.
    auto first =
        co_await (git_run(here, args_of("hang")) || timer.async_wait(boost::asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);
  }(here));
  // The process may outlive the cancelled wait for a moment, so this polls, but for far less than
  // the 30 seconds after which sleep would end by itself.
  eventually([&] { return !shared::process_alive(fake_pid()); }, 1s);
  EXPECT_FALSE(shared::process_alive(fake_pid()));
}

}  // namespace
}  // namespace nolm::git
