// Answers that their clients never read: each such client is dropped at the
// write limit, and meanwhile a client that reads is answered at once.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "orchestration/server_requests.h"
#include "orchestration_support.h"
#include "request_server_support.h"

namespace nolm::orchestration {
namespace {

using namespace nolm::orchestration::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ServerSummary, StatusAddressAndError) {
  struct Case {
    const char* what;
    bool off;
    std::string status;
    std::optional<::nolm::ssh::Target> ssh;
    std::optional<std::string> error;
    std::string summary_status;
    std::string address;
  };
  const std::vector<Case> cases = {
      {"connected", false, "connected", std::nullopt, std::nullopt, "connected", "ws://box:7317"},
      {"connecting", false, "connecting", ::nolm::ssh::Target{"me@box", std::nullopt}, std::nullopt,
       "connecting", "ssh me@box"},
      {"disconnected", false, "disconnected", std::nullopt, "connection lost", "disconnected",
       "ws://box:7317"},
      {"ssh with a port", false, "connected", ::nolm::ssh::Target{"me@box", 2222}, std::nullopt,
       "connected", "ssh -p 2222 me@box"},
      // Off wins over whatever the link last was.
      {"off", true, "connected", ::nolm::ssh::Target{"me@box", std::nullopt}, std::nullopt, "off",
       "ssh me@box"},
  };
  for (const auto& c : cases) {
    ServerSnapshot s{.id = "id1",
                     .name = "box",
                     .url = "ws://box:7317",
                     .ssh = c.ssh,
                     .off = c.off,
                     .status = c.status,
                     .error = c.error};
    const auto summary = server_summary(s);
    EXPECT_EQ(summary.id, "id1") << c.what;
    EXPECT_EQ(summary.name, "box") << c.what;
    EXPECT_EQ(summary.status, c.summary_status) << c.what;
    EXPECT_EQ(summary.address, c.address) << c.what;
    EXPECT_EQ(summary.error, c.error) << c.what;
    EXPECT_TRUE(summary.unfinished.empty()) << c.what;
  }
}

class RequestServerTest : public OrchestrationTest {
 protected:
  RequestServerTest() : before_(request_server_limits()) {}
  ~RequestServerTest() override {
    for (int fd : clients_) ::close(fd);
    set_request_server_limits(before_);
  }

  // A client that sends `line` and reads nothing.
  int send_only(const std::string& line) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    clients_.push_back(fd);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, server_.path().c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size()));
    return fd;
  }

  RequestServerLimits before_;
  std::vector<int> clients_;
  RequestServer server_{home(), sink()};
};

TEST_F(RequestServerTest, ClientsThatNeverReadAreDroppedAtTheWriteLimitAndHoldUpNobody) {
  // Enough sessions for a listing of over a mebibyte.
  store::IndexEditor fill = [&](store::SessionList& list) {
    for (int i = 0; i < 300; ++i) {
      auto item = session("s" + std::to_string(i));
      item.title = std::string(4000, 't');
      list.push_back(std::move(item));
    }
    return store::IndexChange::Save;
  };
  ASSERT_TRUE(run(store::change_index(std::move(fill))));
  auto limits = before_;
  // A send buffer far below the answer, so that an unread answer cannot be
  // written; the write limit three times the second the reading client gets.
  limits.answer_buffer = 64 * 1024;
  limits.write_timeout = 3s;
  set_request_server_limits(limits);

  const std::string listing = R"({"v":33,"cmd":"list_sessions","all":true})"
                              "\n";
  const auto sent = Clock::now();
  std::vector<int> stuck;
  for (int i = 0; i < 70; ++i) stuck.push_back(send_only(listing));

  const auto asked = Clock::now();
  auto answer = server_.ask("list_sessions", {{"all", true}});
  EXPECT_LT(Clock::now() - asked, 1s);
  ASSERT_TRUE(answer.contains("sessions")) << answer.dump().substr(0, 200);
  EXPECT_EQ(answer["sessions"].size(), 300u);
  const std::size_t whole = answer.dump().size() + 1;
  ASSERT_GT(whole, std::size_t{1} << 20);

  // Each unread answer ends with the server closing its end, not before the
  // limit and not long after it.
  for (std::size_t i = 0; i < stuck.size(); ++i) {
    pollfd closed{stuck[i], POLLRDHUP, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        sent + limits.write_timeout + 20s - Clock::now());
    ASSERT_EQ(::poll(&closed, 1, static_cast<int>(std::max(left.count(), 0L))), 1) << i;
    ASSERT_TRUE(closed.revents & (POLLRDHUP | POLLHUP)) << i;
    if (i == 0) {
      EXPECT_GE(Clock::now() - sent, limits.write_timeout);
    }
  }
  // What they got is a cut answer.
  for (int fd : stuck) {
    std::string got;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      got.append(buffer, static_cast<std::size_t>(n));
    EXPECT_LT(got.size(), whole);
  }
}

// A client that is slow to finish its line is waited for, however long:
// the line has no time limit (the old one cut clients off after 10 s).
TEST_F(RequestServerTest, AClientSlowToSendItsLineIsStillAnswered) {
  const int fd = send_only(R"({"v":33,"cmd":"list_sessions",)");
  std::this_thread::sleep_for(11s);
  const std::string rest = "\"all\":true}\n";
  ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    got.append(buffer, static_cast<std::size_t>(n));
  EXPECT_TRUE(got.starts_with(R"({"ok":)") || got.find("\"sessions\"") != std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\n")) << got;
}

}  // namespace
}  // namespace nolm::orchestration
