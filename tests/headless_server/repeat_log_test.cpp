#include "headless_server/repeat_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "runtime/runtime.h"
#include "support/eventually.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace nolm::server {
namespace {

using namespace std::chrono_literals;

// Standard error into a file for the life of the object.
class CapturedStderr {
 public:
  explicit CapturedStderr(const std::filesystem::path& file)
      : file_(file), saved_(::dup(STDERR_FILENO)) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  std::string text() const { return nolm::testing::slurp(file_); }

 private:
  std::filesystem::path file_;
  int saved_;
};

// Each step waits for the line it expects; the window is a second, so a
// step has that long before the window it belongs to ends, and the quiet
// window that ends the kind is given 800 ms of margin.
TEST(RepeatLog, WritesTheFirstOfAKindThenACountPerWindow) {
  nolm::testing::TempDir dir;
  runtime::Runtime runtime({.threads = 2});
  RepeatLog log("[p] ", 1s);
  std::string seen;
  {
    CapturedStderr captured(dir / "err");
    auto shows = [&](const std::string& text) {
      return nolm::testing::eventually(
          [&] { return captured.text().find(text) != std::string::npos; }, 20s, 5ms);
    };
    auto executor = runtime.executor();
    for (int i = 0; i < 5; ++i) log.note(executor, "a", "first a " + std::to_string(i));
    log.note(executor, "b", "first b");
    ASSERT_TRUE(shows("[p] a (4 more)\n"));
    // The next window is under way: these are its count.
    for (int i = 0; i < 2; ++i) log.note(executor, "a", "later a");
    ASSERT_TRUE(shows("[p] a (2 more)\n"));
    // A quiet window ends the kind: its next line is written whole.
    std::this_thread::sleep_for(1800ms);
    log.note(executor, "a", "again a");
    ASSERT_TRUE(shows("again a\n"));
    seen = captured.text();
  }
  EXPECT_EQ(seen, "first a 0\nfirst b\n[p] a (4 more)\n[p] a (2 more)\nagain a\n");
}

}  // namespace
}  // namespace nolm::server
