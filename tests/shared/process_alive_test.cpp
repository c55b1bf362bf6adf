#include "shared/process_alive.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/eventually.h"

namespace nolm::shared {
namespace {

TEST(ProcessAlive, TellsRunningFromEndedProcesses) {
  EXPECT_TRUE(process_alive(static_cast<std::uint32_t>(::getpid())));
  EXPECT_FALSE(process_alive(0));
  EXPECT_FALSE(process_alive(4194304 + 1));  // above the kernel's largest id

  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_TRUE(process_alive(static_cast<std::uint32_t>(child)));
  ::kill(child, SIGKILL);
  // Ended but not yet reaped: it runs no more.
  nolm::testing::eventually([&] { return !process_alive(static_cast<std::uint32_t>(child)); },
                            std::chrono::seconds(1));
  EXPECT_FALSE(process_alive(static_cast<std::uint32_t>(child)));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(process_alive(static_cast<std::uint32_t>(child)));
}

// The child's last thread: ends the process once the test writes its pipe.
void* last_thread(void* arg) {
  char byte;
  (void)::read(*static_cast<int*>(arg), &byte, 1);
  ::_exit(0);
}

char leader_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// A process whose first thread ended shows that thread as a zombie, yet it
// runs and holds its files (a server's lock) until its last thread ends.
TEST(ProcessAlive, AProcessLivesUntilItsLastThreadEnds) {
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(go[1]);
    static int read_end;
    read_end = go[0];
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, last_thread, &read_end) != 0) ::_exit(2);
    // Ends this thread alone, unwinding nothing (the test's frames are above).
    ::syscall(SYS_exit, 0);
  }
  ::close(go[0]);
  nolm::testing::eventually([&] { return leader_state(child) == 'Z'; }, std::chrono::seconds(2));
  ASSERT_EQ(leader_state(child), 'Z');
  EXPECT_TRUE(process_alive(static_cast<std::uint32_t>(child)));
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  nolm::testing::eventually([&] { return !process_alive(static_cast<std::uint32_t>(child)); },
                            std::chrono::seconds(2));
  EXPECT_FALSE(process_alive(static_cast<std::uint32_t>(child)));
  ::close(go[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace nolm::shared
