// The watch over the shared OpenCode service the server starts at boot: this
// build has no such service, so it says so once, a period after it starts,
// ends, and never starts a process.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "harness/opencode/shared_service.h"
#include "runtime/runtime.h"
#include "support/eventually.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace nolm::opencode {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The children of this process, over all its threads.
std::string children() {
  std::string all;
  for (const auto& task : fs::directory_iterator("/proc/self/task"))
    all += nolm::testing::slurp(task.path() / "children");
  return all;
}

TEST(ServiceWatch, SaysOnceAfterAPeriodThatThereIsNoSharedServiceAndStartsNothing) {
  nolm::testing::TempDir dir;
  const fs::path log = dir / "stderr.txt";
  const std::string before = children();
  std::fflush(stderr);
  const int kept = ::dup(2);
  const int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(file, 2);
  ::close(file);

  auto ticks = std::make_shared<std::atomic<int>>(0);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    runtime::Runtime runtime{runtime::Runtime::Options{1}};
    runtime.spawn([](std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
      co_await keep_opencode_service(20ms);
      *done = true;
    }(ended));
    // A clock beside it on the same period: once it has ticked twenty
    // times, the watch has looked about as often.
    runtime.spawn([](std::shared_ptr<std::atomic<int>> n) -> asio::awaitable<void> {
      for (;;) {
        co_await runtime::sleep_for(20ms);
        ++*n;
      }
    }(ticks));
    nolm::testing::eventually([&] { return *ticks >= 20; }, 20s);
    runtime.stop();
  }
  std::fflush(stderr);
  ::dup2(kept, 2);
  ::close(kept);

  EXPECT_GE(ticks->load(), 20);
  EXPECT_TRUE(*ended) << "with nothing more to look at, the watch ends";
  const std::string said = nolm::testing::slurp(log);
  EXPECT_EQ(said,
            "[opencode service] a shared OpenCode service is not available in this build yet.\n");
  EXPECT_EQ(children(), before);
}

}  // namespace
}  // namespace nolm::opencode
