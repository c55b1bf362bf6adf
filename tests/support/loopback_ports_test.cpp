// The ports a program listens on, read from its own descriptors: how a test
// learns the port a server bound when it was told to bind port 0.
#include "support/loopback_ports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "support/server_process.h"
#include "support/temp_dir.h"

namespace nolm::testing {
namespace {

bool holds(const std::vector<std::uint16_t>& ports, std::uint16_t port) {
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

TEST(ListeningPortsOf, AreTheListeningSocketsOfThatProcessOnly) {
  // A program that binds port 0 and says which port it got, listening on
  // IPv4 and IPv6, and holding a third socket bound but not listening.
  TempDir scratch;
  const std::string script =
      "import socket\n"
      "a=socket.socket(); a.bind(('127.0.0.1',0)); a.listen(1)\n"
      "b=socket.socket(socket.AF_INET6); b.bind(('::1',0)); b.listen(1)\n"
      "c=socket.socket(); c.bind(('127.0.0.1',0))\n"
      "print('ports', a.getsockname()[1], b.getsockname()[1], c.getsockname()[1], 'end', "
      "flush=True)\n"
      "import time\n"
      "time.sleep(600)\n";
  Program python = start_program_at("/usr/bin/python3", {"-c", script}, environment_with({}),
                                    scratch.path() / "python.err");
  ASSERT_TRUE(python.wait_for_output(" end")) << python.stderr_text();
  std::istringstream said(python.stderr_text());
  std::string word;
  int v4 = 0, v6 = 0, bound = 0;
  said >> word >> v4 >> v6 >> bound;
  const auto ports = listening_ports_of(python.pid());
  EXPECT_TRUE(holds(ports, static_cast<std::uint16_t>(v4))) << v4;
  EXPECT_TRUE(holds(ports, static_cast<std::uint16_t>(v6))) << v6;
  EXPECT_FALSE(holds(ports, static_cast<std::uint16_t>(bound))) << bound;
  EXPECT_EQ(ports.size(), 2u);

  // This process's listener is not the program's.
  const int mine = listen_on_loopback(0);
  ASSERT_GE(mine, 0);
  sockaddr_in at{};
  socklen_t size = sizeof at;
  ::getsockname(mine, reinterpret_cast<sockaddr*>(&at), &size);
  EXPECT_FALSE(holds(listening_ports_of(python.pid()), ntohs(at.sin_port)));
  EXPECT_TRUE(holds(listening_ports_of(::getpid()), ntohs(at.sin_port)));
  ::close(mine);
  // A program that has ended listens on nothing.
  EXPECT_TRUE(listening_ports_of(-1).empty());
}

}  // namespace
}  // namespace nolm::testing
