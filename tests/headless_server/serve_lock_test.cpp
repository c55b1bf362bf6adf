#include "headless_server/serve_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "runtime/runtime.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace nolm::server {
namespace {

using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;

TEST(ParseRestartAfter, AcceptsOnlyAnUnsignedThirtyTwoBitNumber) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"0", 0u},
      {"42", 42u},
      {"+42", 42u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_restart_after(text), want) << text;
}

// A lock probe from outside: whether another open of the file could lock it.
bool lock_is_free(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// Whether this process has `path` open.
bool open_here(const fs::path& path) {
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", error))
    if (fs::read_symlink(fd.path(), error) == path) return true;
  return false;
}

class TakeServeLock : public ::testing::Test {
 protected:
  Result<> take() { return runtime_.block_on(take_serve_lock(dir_.path())); }

  TempDir dir_;
  runtime::Runtime runtime_{{.threads = 2}};
};

TEST_F(TakeServeLock, HoldsTheLockSoASecondServerIsRefused) {
  ASSERT_TRUE(take());
  EXPECT_TRUE(fs::exists(dir_ / "serve.lock"));
  EXPECT_FALSE(lock_is_free(dir_ / "serve.lock"));
  auto second = take();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "a Nolm server is already running on " + dir_.path().string());
}

// As after a kill: the dead server's open lock lives on in a child it had
// just forked, until the child execs or ends. The "server" is a process of
// its own that takes the lock, forks the child and dies; the child waits
// for the test to let go.
struct LockHeldByAChild {
  explicit LockHeldByAChild(const fs::path& lock) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t server = ::fork();
    if (server == 0) {
      int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (::flock(fd, LOCK_EX) != 0) ::_exit(1);
      if (::fork() == 0) {
        ::close(fds[1]);
        char byte;
        (void)!::read(fds[0], &byte, 1);
        ::_exit(0);
      }
      ::_exit(0);
    }
    ::close(fds[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(server, &status, 0), server);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    release_fd = fds[1];
  }
  void release() {
    if (release_fd >= 0) ::close(std::exchange(release_fd, -1));
  }
  ~LockHeldByAChild() { release(); }
  int release_fd = -1;
};

TEST_F(TakeServeLock, WaitsAMomentForALockThatAForkedChildStillHolds) {
  LockHeldByAChild held(dir_ / "serve.lock");
  ASSERT_FALSE(lock_is_free(dir_ / "serve.lock"));
  // The child lets go once the start has opened the lock, so it finds it
  // held; the long patience only bounds the wait.
  std::atomic<bool> ended = false;
  std::thread releaser([&] {
    nolm::testing::eventually([&] { return ended || open_here(dir_ / "serve.lock"); },
                              std::chrono::seconds(60));
    held.release();
  });
  auto taken = runtime_.block_on(take_serve_lock(dir_.path(), std::chrono::seconds(60)));
  ended = true;
  releaser.join();
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_FALSE(lock_is_free(dir_ / "serve.lock"));
}

TEST_F(TakeServeLock, RefusesALockStillHeldOncePatienceRunsOut) {
  LockHeldByAChild held(dir_ / "serve.lock");
  const auto patience = std::chrono::milliseconds(300);
  auto started = std::chrono::steady_clock::now();
  auto refused = runtime_.block_on(take_serve_lock(dir_.path(), patience));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a Nolm server is already running on " + dir_.path().string());
  EXPECT_GE(std::chrono::steady_clock::now() - started, patience);
}

// A server that is alive (running, or still ending after "Quit completely")
// is not waited out: a start beside it is refused at once, so it cannot take
// the data directory over the moment the other lets go.
TEST_F(TakeServeLock, ALiveServersLockIsRefusedAtOnce) {
  ASSERT_TRUE(take());
  const auto started = std::chrono::steady_clock::now();
  auto second = runtime_.block_on(take_serve_lock(dir_.path(), std::chrono::seconds(30)));
  ASSERT_FALSE(second);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(TakeServeLock, AStaleLockFileDoesNotCount) {
  nolm::testing::write_file(dir_ / "serve.lock", "");
  EXPECT_TRUE(take());
}

TEST_F(TakeServeLock, RefusesBesideAProgramThatAnswersOnTheEndpoint) {
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = (dir_ / "nolm.sock").string();
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  auto refused = take();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a Nolm is already running on " + dir_.path().string() + " (" + path +
                                 " answers). Quit it, or start nolm-serve with NOLM_HOME set to "
                                 "a directory of its own.");
  EXPECT_TRUE(lock_is_free(dir_ / "serve.lock"));
  // Once nobody listens, the socket file left behind does not count.
  ::close(listener);
  EXPECT_TRUE(take());
}

TEST_F(TakeServeLock, ReportsALockFileThatCannotBeOpened) {
  fs::create_directory(dir_ / "serve.lock");
  auto refused = take();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "could not open serve.lock: Is a directory");
}

TEST_F(TakeServeLock, WaitsForTheNamedPredecessorAndForgetsIt) {
  // Timed from before the fork: the child's 600 ms count from its start.
  auto started = std::chrono::steady_clock::now();
  pid_t child = ::fork();
  if (child == 0) {
    ::usleep(600 * 1000);
    ::_exit(0);
  }
  ScopedEnv env("NOLM_RESTART_AFTER", ("+" + std::to_string(child)).c_str());
  ASSERT_TRUE(take());
  auto waited = std::chrono::steady_clock::now() - started;
  ::waitpid(child, nullptr, 0);
  EXPECT_GE(waited, std::chrono::milliseconds(500));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(std::getenv("NOLM_RESTART_AFTER"), nullptr);
}

TEST_F(TakeServeLock, IgnoresAMalformedPredecessorAndLeavesIt) {
  for (const char* value : {"abc", "-1", "", "4294967296"}) {
    ScopedEnv env("NOLM_RESTART_AFTER", value);
    TempDir dir;
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(runtime_.block_on(take_serve_lock(dir.path())));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    ASSERT_NE(std::getenv("NOLM_RESTART_AFTER"), nullptr) << value;
    EXPECT_STREQ(std::getenv("NOLM_RESTART_AFTER"), value);
  }
  // Zero names no process: no wait, and the variable is used up.
  ScopedEnv env("NOLM_RESTART_AFTER", "0");
  ASSERT_TRUE(take());
  EXPECT_EQ(std::getenv("NOLM_RESTART_AFTER"), nullptr);
}

}  // namespace
}  // namespace nolm::server
