/*
 * Runs spawn_with_pipes against small shell scripts, missing programs and, where one is installed,
 * a real Chromium. A successful spawn yields a writer for commands, a reader for answers and a
 * process handle, while the child sees the pipes as descriptors 3 and 4. The echo tests close the
 * writer first, which ends the child's input, then read to the end of the stream and wait for the
 * process. Comparing descriptor counts shows whether a spawn left anything open.
 */
#include "platform/chromium_pipe.h"
#include "runtime/runtime.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace nolm::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nolm::testing::read_file;
using nolm::testing::TempDir;
using nolm::testing::write_file;

// The iterator's own descriptor is among the entries counted. It is there in every call, so it
// cancels out when two counts are compared.
std::size_t open_fd_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A write may take only part of the bytes, so the rest is sent in further rounds, and a call
// interrupted by a signal is repeated. On false, some of the bytes may already have gone out.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one chunk, waiting at most until the deadline; none on timeout, an
// empty text at the end of the stream.
std::optional<std::string> read_some(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Worked out anew on each pass, so repeated interruptions cannot stretch the wait beyond the
    // deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without limit. The cast rounds toward zero, so less
    // than a millisecond left also counts as timed out.
    if (left <= 0ms) return std::nullopt;
    // poll reports a hang-up even though only POLLIN is asked for, so a closed pipe wakes it too;
    // the read then returns 0 and gives the empty text.
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }
}

// The limit covers the whole stream, not each chunk. A timeout or read error gives none and drops
// what was read so far. The end comes only when every write end of the pipe is closed, the child's
// included.
std::optional<std::string> read_to_end(int fd, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  for (;;) {
    auto chunk = read_some(fd, deadline);
    if (!chunk) return std::nullopt;
    if (chunk->empty()) return out;
    out += *chunk;
  }
}

// A stand-in for Chromium: notes its arguments, then copies what arrives on
// descriptor 3 to descriptor 4 until the command pipe closes.
class FakeChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // printf repeats its format for each argument, giving one per line. With `exec`, cat takes
    // over the shell's process, so the process handle refers to cat itself and its exit is the one
    // waited for.
    write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$ARGS_FILE\"\nexec cat <&3 >&4\n");
    ::chmod(program.c_str(), 0755);
  }

  // ARGS_FILE tells the script where to note its arguments, and PATH lets it find cat.
  ChromiumCommand command(std::vector<std::string> args) const {
    return {program.string(), std::move(args),
            std::vector<std::string>{"ARGS_FILE=" + (dir / "args").string(), "PATH=/usr/bin:/bin"}};
  }

  // Must stay declared before `program`, whose initializer uses it; members are initialized in the
  // order of declaration.
  TempDir dir;
  fs::path program = dir / "chromium";
};

TEST_F(FakeChromiumTest, PipeSwitchComesAfterTheCallersArguments) {
  auto pipe = spawn_with_pipes(command({"--headless", "--user-data-dir=/tmp/p", "about:blank"}));
  ASSERT_TRUE(pipe.has_value()) << pipe.error();
  // Closing the command pipe ends cat's input. Without this, cat would keep running and the read
  // below would give none after its 10 seconds.
  pipe->writer = PipeEnd();
  ASSERT_EQ(read_to_end(pipe->reader.get()), "");
  ASSERT_TRUE(runtime::block_on(pipe->process.wait()).has_value());
  EXPECT_EQ(read_file(dir / "args"),
            "--headless\n--user-data-dir=/tmp/p\nabout:blank\n--remote-debugging-pipe\n");
}

TEST_F(FakeChromiumTest, MessagesTravelThroughDescriptorsThreeAndFour) {
  {
    // The runtime opens its own descriptors on first use; they are not counted.
    auto warm_up = spawn_with_pipes(command({}));
    ASSERT_TRUE(warm_up.has_value()) << warm_up.error();
  }
  std::size_t before = open_fd_count();
  auto pipe = spawn_with_pipes(command({}));
  ASSERT_TRUE(pipe.has_value()) << pipe.error();
  // Only the two returned ends and the process's own handle stay open here.
  EXPECT_EQ(open_fd_count(), before + 3);

  // The appended NUL is part of the message, since Chromium's pipe protocol ends each message with
  // one; it must come back from the echo as well.
  std::string message = std::string(R"({"id":1,"method":"Browser.getVersion"})") + '\0';
  ASSERT_TRUE(write_all(pipe->writer.get(), message));
  pipe->writer = PipeEnd();
  // The child held the only other ends, so its exit ends the stream.
  EXPECT_EQ(read_to_end(pipe->reader.get()), message);

  auto status = runtime::block_on(pipe->process.wait());
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_TRUE(status->success());
}

TEST_F(FakeChromiumTest, WritingAfterChromiumEndedFails) {
  write_file(program, "#!/bin/sh\nexit 0\n");
  auto pipe = spawn_with_pipes(command({}));
  ASSERT_TRUE(pipe.has_value()) << pipe.error();
  // The child must be gone before the write below. While it still held its read end, the byte
  // could land in the pipe's buffer and the write would succeed.
  ASSERT_TRUE(runtime::block_on(pipe->process.wait()).has_value());
  EXPECT_EQ(read_to_end(pipe->reader.get()), "");
  // EPIPE, rather than a SIGPIPE that would end the test program.
  EXPECT_EQ(::write(pipe->writer.get(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST_F(FakeChromiumTest, DroppingTheProcessKillsIt) {
  write_file(program, "#!/bin/sh\nexec sleep 60\n");
  // Declared outside the block so the id can still be checked once the handle is destroyed.
  pid_t pid;
  {
    auto pipe = spawn_with_pipes(command({}));
    ASSERT_TRUE(pipe.has_value()) << pipe.error();
    pid = pipe->process.pid();
    // Signal 0 delivers nothing and only tests whether the process exists.
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  // Killed and reaped, so the id is gone.
  EXPECT_EQ(::kill(pid, 0), -1);
  // A killed child that nobody has waited for still counts as existing, so ESRCH shows that it was
  // reaped as well as killed.
  EXPECT_EQ(errno, ESRCH);
}

TEST(SpawnWithPipes, MissingExecutableLeavesNothingOpen) {
  std::size_t before = open_fd_count();
  // One program is given by path and the other by a bare name that has to be searched for; both
  // must end in the same error text.
  for (std::string program : {"/nonexistent/chromium", "nolm-no-such-chromium"}) {
    auto pipe = spawn_with_pipes({program, {"--headless"}, std::nullopt});
    ASSERT_FALSE(pipe.has_value()) << program;
    EXPECT_EQ(pipe.error(), "could not start Chromium: No such file or directory (os error 2)");
  }
  EXPECT_EQ(open_fd_count(), before);
}

std::optional<std::string> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    std::string_view dir = dirs.substr(0, dirs.find(':'));
    // The last entry has no colon after it, so the length is capped: for "/a:/b" the first round
    // removes 3 characters and the second 2, not 3.
    dirs.remove_prefix(std::min(dirs.size(), dir.size() + 1));
    // An empty PATH entry stands for the current folder, which is not searched here.
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

TEST(SpawnWithPipes, RealChromiumAnswersOverThePipes) {
  auto chromium = find_on_path("chromium");
  if (!chromium) GTEST_SKIP() << "chromium is not installed";

  TempDir profile;
  std::vector<std::string> args = {"--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile.path().string()};
  // Chromium refuses to start as root while its sandbox is on.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  auto pipe = spawn_with_pipes({*chromium, std::move(args), std::nullopt});
  ASSERT_TRUE(pipe.has_value()) << pipe.error();

  ASSERT_TRUE(write_all(pipe->writer.get(),
                        std::string(R"({"id":1,"method":"Browser.getVersion"})") + '\0'));

  // Messages end with a NUL; events may come before the answer.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string buffer;
  std::optional<nlohmann::json> answer;
  while (!answer) {
    auto chunk = read_some(pipe->reader.get(), deadline);
    ASSERT_TRUE(chunk.has_value()) << "no answer from chromium in time";
    ASSERT_FALSE(chunk->empty()) << "chromium closed its pipe: " << buffer;
    buffer += *chunk;
    // A chunk may hold part of a message or several. Each complete one is parsed and erased with
    // its NUL, and an unfinished tail waits in the buffer for the next chunk.
    for (std::size_t end; (end = buffer.find('\0')) != std::string::npos;) {
      auto message = nlohmann::json::parse(buffer.substr(0, end));
      buffer.erase(0, end + 1);
      // Events carry no id, so they read as 0 and are passed over; only the reply to the request
      // sent above has id 1.
      if (message.value("id", 0) == 1) answer = std::move(message);
    }
  }
  ASSERT_TRUE(answer->contains("result")) << answer->dump();
  const auto& result = (*answer)["result"];
  EXPECT_NE(result.value("product", "").find("Chrome/"), std::string::npos) << result.dump();
  EXPECT_FALSE(result.value("protocolVersion", "").empty()) << result.dump();

  // Closing the command pipe asks Chromium to shut down; it is killed anyway
  // should it linger.
  pipe->writer = PipeEnd();
  (void)read_to_end(pipe->reader.get(), 20s);
  ASSERT_TRUE(pipe->process.kill().has_value());
  ASSERT_TRUE(runtime::block_on(pipe->process.wait()).has_value());
}

}  // namespace
}  // namespace nolm::platform
