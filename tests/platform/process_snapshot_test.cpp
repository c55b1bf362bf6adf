// The process table and the listening ports read while processes come and
// go as fast as a shell can start them.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "platform/listening_ports.h"
#include "shared/process_table.h"

namespace nolm::platform {
namespace {

TEST(ProcessSnapshot, ProcessesEndingDuringTheReadAreLeftOutWithoutFailing) {
  // A shell that starts and ends short-lived processes as fast as it can.
  pid_t churn = ::fork();
  ASSERT_GE(churn, 0);
  if (churn == 0) {
    ::execl("/bin/sh", "sh", "-c", "while :; do /bin/true; done", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  int snapshots = 0;
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_NO_THROW({
      auto table = shared::process_table();
      auto ports = listening_ports();
      (void)ports;
      EXPECT_FALSE(table.commands.empty());
    });
    ++snapshots;
  }
  ::kill(churn, SIGKILL);
  ::waitpid(churn, nullptr, 0);
  EXPECT_GT(snapshots, 0);
}

}  // namespace
}  // namespace nolm::platform
