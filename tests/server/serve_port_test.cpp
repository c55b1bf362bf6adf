// The loopback port: the usual 7317 when free, any free port when it is
// taken, and "serve-port" always naming the port in use.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
  // Whoever holds 7317 (this test, or anything else on the machine), the
  // server must not fail for it.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(7317);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool held = ::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(holder, 1) == 0;
  TempDir scratch;
  Program first =
      start_program("nolm-serve", {}, environment_with({{"NOLM_HOME", (scratch / "a").string()}}),
                    scratch / "a.err");
  std::uint16_t first_port = started_port(first, scratch / "a");
  if (held) {
    EXPECT_NE(first_port, 7317);
  }
  ::close(holder);

  Program second =
      start_program("nolm-serve", {}, environment_with({{"NOLM_HOME", (scratch / "b").string()}}),
                    scratch / "b.err");
  std::uint16_t second_port = started_port(second, scratch / "b");
  EXPECT_NE(second_port, 0);
  EXPECT_NE(second_port, first_port);
}

}  // namespace
}  // namespace nolm::server
