/*
 * Sends standard error to a scratch file while a RepeatLog with 300 ms windows gets bursts of
 * lines, then compares the whole file with the expected text.
 */
#include "server/repeat_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "runtime/runtime.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace nolm::server {
namespace {

using namespace std::chrono_literals;

// Standard error into a file for the life of the object.
class CapturedStderr {
 public:
  // The old descriptor is duplicated before the redirect, so the destructor can put it back.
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

TEST(RepeatLog, WritesTheFirstOfAKindThenACountPerWindow) {
  nolm::testing::TempDir dir;
  runtime::Runtime runtime({.threads = 2});
  RepeatLog log("[p] ", 300ms);
  std::string seen;
  {
    CapturedStderr captured(dir / "err");
    auto executor = runtime.executor();
    // "first a 0" is written whole and the other four become "(4 more)"; "b" comes once and gets
    // no count line. The two notes at about 450 ms fall in a later window and give "(2 more)".
    for (int i = 0; i < 5; ++i) log.note(executor, "a", "first a " + std::to_string(i));
    log.note(executor, "b", "first b");
    std::this_thread::sleep_for(450ms);
    for (int i = 0; i < 2; ++i) log.note(executor, "a", "later a");
    // Two quiet windows end the kind: its next line is written whole.
    std::this_thread::sleep_for(1000ms);
    log.note(executor, "a", "again a");
    std::this_thread::sleep_for(700ms);
    seen = captured.text();
  }
  EXPECT_EQ(seen, "first a 0\nfirst b\n[p] a (4 more)\n[p] a (2 more)\nagain a\n");
}

}  // namespace
}  // namespace nolm::server
