#include "shared/pid_alive.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace nolm::shared {
namespace {

TEST(PidAlive, TellsRunningFromEndedProcesses) {
  EXPECT_TRUE(pid_alive(static_cast<std::uint32_t>(::getpid())));
  EXPECT_FALSE(pid_alive(0));
  EXPECT_FALSE(pid_alive(4194304 + 1));  // above the kernel's largest id

  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_TRUE(pid_alive(static_cast<std::uint32_t>(child)));
  ::kill(child, SIGKILL);
  // Ended but not yet reaped: it runs no more.
  for (int i = 0; i < 200 && pid_alive(static_cast<std::uint32_t>(child)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(pid_alive(static_cast<std::uint32_t>(child)));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(pid_alive(static_cast<std::uint32_t>(child)));
}

}  // namespace
}  // namespace nolm::shared
