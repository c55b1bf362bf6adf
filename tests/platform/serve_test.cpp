/*
 * Checks what apply_serve_args does to the process that calls it: it sets environment variables,
 * points both output streams at a log and hands back the words it did not use. Where the log
 * opens, the call runs in a forked child, so the test's own streams and environment stay as they
 * were. The parent then judges by the exit code and the log.
 */
#include "platform/serve.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "support/temp_dir.h"

namespace nolm::platform {
namespace {

using nolm::testing::read_file;
using nolm::testing::TempDir;

// Runs `body` in a child process, which may change its streams and
// environment freely; returns its exit code.
template <class Body>
int in_child(Body body) {
  // Text still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  // _exit skips the exit handlers and the stdio flush, so a body must flush what it prints.
  if (pid == 0) _exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ApplyServeArgs, SetsTheEnvironmentAndRedirectsToTheLog) {
  TempDir dir;
  auto log = dir / "server.log";
  nolm::testing::write_file(log, "earlier\n");
  int code = in_child([&] {
    auto rest = apply_serve_args({"--env", "NOLM_HOME=/a", "--log", log.string(), "--env",
                                  "NOLM_HOME=/b", "--env", "PATH=/x", "--port", "7"});
    std::printf("out\n");
    std::fflush(stdout);
    std::fprintf(stderr, "err\n");
    const char* home = std::getenv("NOLM_HOME");
    const char* path = std::getenv("PATH");
    // The later NOLM_HOME wins, and the PATH pair is taken out of the words without being applied.
    bool ok = rest == std::vector<std::string>{"--port", "7"} && home &&
              std::string(home) == "/b" && path && std::string(path) != "/x";
    return ok ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_file(log), "earlier\nout\nerr\n");
}

TEST(ApplyServeArgs, CreatesAPrivateLog) {
  TempDir dir;
  auto log = dir / "new.log";
  EXPECT_EQ(in_child([&] {
              apply_serve_args({"--log", log.string()});
              std::printf("hello\n");
              std::fflush(stdout);
              return 0;
            }),
            0);
  EXPECT_EQ(read_file(log), "hello\n");
  struct stat st;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The mask picks the permission bits of group and others.
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST(ApplyServeArgs, ALogThatCannotBeOpenedIsReportedAndSkipped) {
  TempDir dir;
  auto log = dir / "missing-folder" / "server.log";
  ::testing::internal::CaptureStderr();
  auto rest = apply_serve_args({"--log", log.string(), "word"});
  std::fprintf(stderr, "still here\n");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rest, std::vector<std::string>{"word"});
  EXPECT_EQ(err, "could not open the log " + log.string() + ": No such file or directory\n" +
                     "still here\n");
  EXPECT_FALSE(std::filesystem::exists(log));
}

}  // namespace
}  // namespace nolm::platform
