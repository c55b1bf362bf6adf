// The loopback port: the usual one (7317, or NOLM_USUAL_PORT's) when free,
// any free port when it is taken or there is none, and "serve-port" always
// naming the port in use.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/nolm_run.h"
#include "support/loopback_ports.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace nolm::server {
namespace {

namespace fs = std::filesystem;
using nolm::testing::environment_with;
using nolm::testing::Program;
using nolm::testing::slurp;
using nolm::testing::start_program;
using nolm::testing::TempDir;

std::uint16_t started_port(Program& server, const fs::path& home) {
  EXPECT_TRUE(server.wait_for_output("listening on")) << server.stderr_text();
  auto port = nolm::testing::announced_port(server.stderr_text()).value_or(0);
  std::string file = slurp(home / "serve-port");
  EXPECT_EQ(file.substr(0, file.find('\n')), std::to_string(port));
  return port;
}

TEST(ServePort, ATakenUsualPortGivesAnotherAndTwoServersNeverShareOne) {
  // The usual port is one this test holds (NOLM_USUAL_PORT; 7317 outside
  // the tests): the server must not fail for it.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const std::uint16_t held = nolm::testing::bind_any_loopback_port(holder);
  ASSERT_NE(held, 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  TempDir scratch;
  Program first = start_program("nolm-serve", {},
                                environment_with({{"NOLM_HOME", (scratch / "a").string()},
                                                  {"NOLM_USUAL_PORT", std::to_string(held)}}),
                                scratch / "a.err");
  std::uint16_t first_port = started_port(first, scratch / "a");
  EXPECT_NE(first_port, 0);
  EXPECT_NE(first_port, held);

  // No usual port, as under the test runner: any free one.
  Program second = start_program(
      "nolm-serve", {},
      environment_with({{"NOLM_HOME", (scratch / "b").string()}, {"NOLM_USUAL_PORT", "0"}}),
      scratch / "b.err");
  std::uint16_t second_port = started_port(second, scratch / "b");
  EXPECT_NE(second_port, 0);
  EXPECT_NE(second_port, first_port);
  EXPECT_NE(second_port, held);
  ::close(holder);
}

// A second server of a machine: 7317 is held, so it takes another port,
// and keeps that one across restarts while it is free. Run inside a
// network namespace of its own (below), where 7317 is the test's to hold.
TEST(ServePortKept, ASecondServerKeepsItsPortWhileItIsFree) {
  if (!std::getenv("NOLM_OWN_NETWORK")) GTEST_SKIP() << "runs in a namespace of its own";
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(7317);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  TempDir scratch;
  const auto env = environment_with({{"NOLM_HOME", (scratch / "a").string()}});
  std::uint16_t first = 0;
  {
    Program server = start_program("nolm-serve", {}, env, scratch / "1.err");
    first = started_port(server, scratch / "a");
    ASSERT_NE(first, 0);
    ASSERT_NE(first, 7317);
    // `server status` finds it there.
    auto status = nolm::testing::run_program(
        "nolm", {"server", "status"},
        {.env = {{"NOLM_HOME", (scratch / "a").string()}, {"HOME", scratch.path().string()}}});
    EXPECT_TRUE(
        status.out.starts_with("The server is running, pid " + std::to_string(server.pid()) + "."))
        << status.out << status.err;
    server.stop();
  }
  {
    Program again = start_program("nolm-serve", {}, env, scratch / "2.err");
    EXPECT_EQ(started_port(again, scratch / "a"), first);
    again.stop();
  }
  // Taken meanwhile: any free one, and that is the one kept from then on.
  int taker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address.sin_port = htons(first);
  ASSERT_EQ(::bind(taker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taker, 1), 0);
  Program elsewhere = start_program("nolm-serve", {}, env, scratch / "3.err");
  const std::uint16_t moved = started_port(elsewhere, scratch / "a");
  EXPECT_NE(moved, first);
  EXPECT_NE(moved, 7317);
  ::close(taker);
  ::close(holder);
}

// The case above in a network namespace with only loopback up.
TEST(ServePort, ASecondServerKeepsItsPortInANamespaceOfItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
  if (std::getenv("NOLM_OWN_NETWORK")) GTEST_SKIP() << "the inner run";
  auto inner = nolm::testing::run_program(
      "/usr/bin/unshare",
      {"-n", "/bin/sh", "-c",
       "/usr/sbin/ip link set lo up && exec \"$0\" "
       "--gtest_filter=ServePortKept.ASecondServerKeepsItsPortWhileItIsFree",
       std::filesystem::read_symlink("/proc/self/exe").string()},
      // Its own network: 7317 is the usual port again, the test's to hold.
      {.env = {{"NOLM_OWN_NETWORK", "1"}, {"NOLM_USUAL_PORT", ""}}});
  EXPECT_EQ(inner.status, 0) << inner.out << inner.err;
  EXPECT_NE(inner.out.find("[  PASSED  ] 1 test"), std::string::npos) << inner.out << inner.err;
}

}  // namespace
}  // namespace nolm::server
