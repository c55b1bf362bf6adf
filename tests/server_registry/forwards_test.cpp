// Dev-server ports of a session on C, a real headless server reached at its
// address, opened here through C's WebSocket endpoint; and a stand-in
// server too old to forward.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

#include "server_registry/forwards.h"
#include "server_registry/recording_server.h"
#include "server_registry/registry_fixture.h"

namespace nolm::testing {
namespace {

using servers::ServerStatus;
using namespace std::chrono_literals;

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the connection gave back until it closed (or `limit` passed).
std::string read_to_end(int fd, std::chrono::milliseconds limit = 20s) {
  std::string out;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string http_get(std::uint16_t port) {
  int fd = connect_to(port);
  if (fd < 0) return "no connection";
  const std::string request = "GET / HTTP/1.0\r\nHost: x\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer = read_to_end(fd);
  ::close(fd);
  return answer;
}

class Forwards : public Registry {
 protected:
  void TearDown() override { servers::set_forward_options({}); }
};

TEST_F(Forwards, ASessionsDevServerOnCAnswersThroughTheLocalPort) {
  start(a_);
  start(b_);
  start_registry();
  add_c();
  ASSERT_TRUE(eventually([&] { return status_is(c_id_, ServerStatus::Connected); }));
  // A session of C whose fake agent serves HTTP on a port of C's loopback,
  // one of the system's choosing that the fake answers (one chosen here and
  // let go could be taken by another test's server first).
  const std::string id = "11111111-2222-4333-8444-555555555555";
  json args = {{"sessionId", id},
               {"prompt", "http 0 127.0.0.1"},
               {"attachmentPaths", json::array()},
               {"harness", "claude_code"},
               {"model", "opus"},
               {"permissionMode", "auto"},
               {"fast", false},
               {"cwd", b_.clone.string()},
               {"useWorktree", false},
               {"isNewSession", true}};
  auto sent = run(servers::call_server(c_id_, "send_msg", args));
  ASSERT_TRUE(sent) << sent.error().dump();
  std::uint16_t port = 0;
  ASSERT_TRUE(eventually(
      [&] {
        const std::string transcript = read_file(b_.home / "sessions" / (id + ".jsonl"));
        const auto at = transcript.find("serving on ");
        if (at == std::string::npos) return false;
        port = static_cast<std::uint16_t>(std::atoi(transcript.c_str() + at + 11));
        return port != 0;
      },
      40s));
  auto local = run(servers::forward_dev_port(c_id_, port));
  ASSERT_TRUE(local) << local.error();
  EXPECT_NE(*local, port);
  // Two connections at once, each its own WebSocket.
  auto first = std::async(std::launch::async, [&] { return http_get(*local); });
  const std::string second = http_get(*local);
  EXPECT_TRUE(second.starts_with("HTTP/1.0 200")) << second;
  EXPECT_TRUE(first.get().starts_with("HTTP/1.0 200"));
  auto again = run(servers::forward_dev_port(c_id_, port));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *local);

  // C stops answering: a new connection is closed once its hello runs out
  // (set to 500 ms here; the read waits up to 20 s), and the reason logged.
  auto options = servers::forward_options();
  options.hello_limit = 500ms;
  servers::set_forward_options(options);
  ASSERT_TRUE(b_.program->pause());
  ::testing::internal::CaptureStderr();
  int fd = connect_to(*local);
  ASSERT_GE(fd, 0);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(read_to_end(fd), "");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 15s);
  ::close(fd);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("[forward " + std::to_string(port) + "] "), std::string::npos) << logged;
  EXPECT_NE(logged.find("did not answer in time"), std::string::npos) << logged;
  b_.program->resume();

  // The server switched off: its forwards go, and the port closes.
  switch_server(c_id_, false);
  EXPECT_TRUE(eventually([&] {
    int probe = connect_to(*local);
    if (probe >= 0) ::close(probe);
    return probe < 0;
  }));
  auto off = run(servers::forward_dev_port(c_id_, port));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), "cee is not connected");
}

TEST_F(Forwards, AServerTooOldToForwardGetsNoForward) {
  RecordingServer old;
  start_registry({.executable = "/nonexistent/nolm-app"});
  auto added =
      run(servers::add_server_command(old.url(), "token-o", std::string("old"), std::nullopt));
  ASSERT_TRUE(added) << added.error();
  const std::string id = (*added)["id"].get<std::string>();
  ASSERT_TRUE(eventually([&] { return status_is(id, ServerStatus::Connected); }));
  // Two hellos before: the add's check and the link's own. The link's is
  // counted after its welcome went out, which may be after the link already
  // reads as connected.
  ASSERT_TRUE(eventually([&] { return old.hellos() == 2; })) << old.hellos();
  const int hellos = old.hellos();
  auto refused = run(servers::forward_dev_port(id, 5173));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Update Nolm on old to open its dev servers here.");
  // The probe's hello is counted once the stand-in has sent its welcome.
  EXPECT_TRUE(eventually([&] { return old.hellos() == hellos + 1; }));
  {
    auto lock = servers::servers_lock();
    EXPECT_TRUE(servers::find_entry(id)->forwards.empty());
  }
  auto unknown = run(servers::forward_dev_port("gone0001", 5173));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "that server is no longer on the list");
}

// Each connection asks again: a server that no longer forwards closes it and
// the reason is logged; dropping the forward while a connection still waits
// for its hello closes that connection at once.
TEST_F(Forwards, EachConnectionChecksForwardingAndGoesWithTheForward) {
  RecordingServer far;
  far.set_welcome({{"version", "0.0.1"}, {"forwarding", true}});
  start_registry({.executable = "/nonexistent/nolm-app"});
  auto added =
      run(servers::add_server_command(far.url(), "token-f", std::string("far"), std::nullopt));
  ASSERT_TRUE(added) << added.error();
  const std::string id = (*added)["id"].get<std::string>();
  ASSERT_TRUE(eventually([&] { return status_is(id, ServerStatus::Connected); }));
  auto local = run(servers::forward_dev_port(id, 5173));
  ASSERT_TRUE(local) << local.error();

  far.set_welcome({{"version", "0.0.1"}});
  ::testing::internal::CaptureStderr();
  int fd = connect_to(*local);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_to_end(fd), "");
  ::close(fd);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("[forward 5173] Update Nolm on far to open its dev servers here."),
            std::string::npos)
      << logged;

  // A hello that would wait a minute: the drop, not the limit, ends it.
  auto options = servers::forward_options();
  options.hello_limit = 60s;
  servers::set_forward_options(options);
  const int held = far.held();
  far.hold_welcomes();
  fd = connect_to(*local);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(eventually([&] { return far.held() == held + 1; }));
  const auto before = std::chrono::steady_clock::now();
  switch_server(id, false);
  EXPECT_EQ(read_to_end(fd, 50s), "");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  ::close(fd);
  far.release_welcomes();
}

// The link went while the forward's own hello waited: the forward is not
// kept for a server that is no longer connected.
TEST_F(Forwards, AForwardWhoseServerWentMeanwhileIsNotKept) {
  RecordingServer far;
  far.set_welcome({{"version", "0.0.1"}, {"forwarding", true}});
  start_registry({.executable = "/nonexistent/nolm-app"});
  auto added =
      run(servers::add_server_command(far.url(), "token-f", std::string("far"), std::nullopt));
  ASSERT_TRUE(added) << added.error();
  const std::string id = (*added)["id"].get<std::string>();
  ASSERT_TRUE(eventually([&] { return status_is(id, ServerStatus::Connected); }));

  far.hold_welcomes();
  auto forward =
      std::async(std::launch::async, [&] { return run(servers::forward_dev_port(id, 5173)); });
  ASSERT_TRUE(eventually([&] { return far.held() == 1; }));
  switch_server(id, false);
  far.release_welcomes();
  auto lost = forward.get();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "lost the connection to the server");
  auto lock = servers::servers_lock();
  EXPECT_TRUE(servers::find_entry(id)->forwards.empty());
}

}  // namespace
}  // namespace nolm::testing
