// Program, the tests' handle on a started program: its waits reap only its
// own child, so a second handle's exit status is never taken.
#include "support/server_process.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "support/temp_dir.h"

namespace nolm::testing {
namespace {

using namespace std::chrono_literals;

// Blocks until the child has ended, leaving it to be reaped.
void until_ended(pid_t pid) {
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

TEST(Program, WaitsAfterItsChildWasReapedKeepItsStatusAndLeaveOtherChildren) {
  struct Case {
    const char* name;
    std::function<void(Program&)> first;  // what reaps (or tries to reap) the child
    int again;                            // what a later wait() must say
  };
  const Case cases[] = {
      {"a second wait", [](Program& p) { EXPECT_EQ(p.wait(), 3); }, 3},
      {"a wait after a stop",
       [](Program& p) {
         until_ended(p.pid());
         p.stop();
       },
       3},
      {"a pause that found it ended",
       [](Program& p) {
         until_ended(p.pid());
         EXPECT_FALSE(p.pause(2s));
       },
       3},
  };
  TempDir scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program mine =
        start_program_at("/bin/sh", {"-c", "exit 3"}, environment_with({}), scratch / "mine.err");
    ASSERT_GT(mine.pid(), 0);
    c.first(mine);
    Program other =
        start_program_at("/bin/sh", {"-c", "exit 5"}, environment_with({}), scratch / "other.err");
    ASSERT_GT(other.pid(), 0);
    until_ended(other.pid());
    EXPECT_EQ(mine.wait(200ms), c.again);
    EXPECT_EQ(other.wait(2s), 5);
  }
}

TEST(Program, OneThatNeverStartedWaitsForNoChild) {
  TempDir scratch;
  Program missing =
      start_program_at("/nonexistent/program", {}, environment_with({}), scratch / "missing.err");
  ASSERT_LE(missing.pid(), 0);
  Program other =
      start_program_at("/bin/sh", {"-c", "exit 5"}, environment_with({}), scratch / "other.err");
  until_ended(other.pid());
  EXPECT_EQ(missing.wait(200ms), -1);
  EXPECT_EQ(other.wait(2s), 5);
}

// A command endpoint at `home`/nolm.sock that reads one request line and
// answers `reply`, then closes: a server that stopped halfway through.
class OneAnswerEndpoint {
 public:
  OneAnswerEndpoint(const std::filesystem::path& home, std::string reply) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (home / "nolm.sock").c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    thread_ = std::thread([this, reply = std::move(reply)] {
      int peer = ::accept(fd_, nullptr, nullptr);
      if (peer < 0) return;
      char c = 0;
      while (::read(peer, &c, 1) == 1 && c != '\n') {
      }
      (void)::write(peer, reply.data(), reply.size());
      ::close(peer);
    });
  }
  ~OneAnswerEndpoint() {
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

// An answer that is not whole JSON (none came, or it was cut short) reads as
// {"unreadable": …}, which a test can index and show; a discarded value
// would throw at the first lookup instead.
TEST(EndpointAnswer, ALineThatIsNotWholeJsonReadsAsUnreadableAndIndexesWithoutThrowing) {
  struct Case {
    const char* name;
    std::string reply;
    nlohmann::json expected;
  };
  const Case cases[] = {
      {"a whole answer", "{\"status\":\"server\"}\n", {{"status", "server"}}},
      {"an answer cut short", "{\"status\":\"ser", {{"unreadable", "{\"status\":\"ser"}}},
      {"no answer at all", "", {{"unreadable", ""}}},
      {"two values on the line", "{} {}\n", {{"unreadable", "{} {}\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    std::optional<std::string> line;
    {
      OneAnswerEndpoint endpoint(home.path(), c.reply);
      line = endpoint_line(home.path(), R"({"cmd":"add_server"})");
    }
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, c.reply);
    nlohmann::json answered = answer_json(*line);
    EXPECT_EQ(answered, c.expected);
    EXPECT_NO_THROW((void)(answered["status"] == "server"));
  }
}

}  // namespace
}  // namespace nolm::testing
