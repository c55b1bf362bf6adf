// Forward mode of the WebSocket link end to end: the loopback server runs in
// this process beside a live session whose fake agent serves
// `python3 -m http.server`; an independent client (python3-websockets)
// carries an HTTP request through the tunnel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/fake_claude_support.h"
#include "headless_server/connection.h"
#include "shared/processes.h"
#include "support/loopback_ports.h"
#include "support/ws_plan.h"

extern char** environ;

namespace nolm::server {
namespace {

using engine::testing::eventually;
using nlohmann::json;
using nolm::testing::run;

class ForwardMode : public engine::testing::FakeClaudeTest {
 protected:
  void SetUp() override {
    auto executor = runtime::Runtime::global().executor();
    acceptor_.emplace(executor, tcp::endpoint{asio::ip::address_v4::loopback(), 0});
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(executor, accept_loop(&*acceptor_, token_), asio::detached);
  }
  void TearDown() override {
    boost::system::error_code ignored;
    acceptor_->close(ignored);
  }

  static asio::awaitable<void> accept_loop(tcp::acceptor* acceptor,
                                           std::shared_ptr<const std::string> token) {
    for (;;) {
      auto strand = asio::make_strand(acceptor->get_executor());
      auto [ec, socket] =
          co_await acceptor->async_accept(strand, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto peer = socket.remote_endpoint(ec);
      ConnectionContext context{beast::tcp_stream(std::move(socket)), peer, token, {}};
      asio::co_spawn(strand, serve_http(std::move(context)), asio::detached);
    }
  }

  std::vector<json> forward(std::uint16_t port, json steps) {
    steps.insert(
        steps.begin(),
        json::array({"send", json({{"v", 1}, {"token", *token_}, {"forward", port}}).dump()}));
    return nolm::testing::run_ws_plan(port_, steps, home() / ("plan" + std::to_string(++plans_)));
  }

  std::shared_ptr<const std::string> token_ =
      std::make_shared<const std::string>(std::string(64, 'f'));
  std::optional<tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  int plans_ = 0;
};

TEST_F(ForwardMode, CarriesHttpToAnyListeningPortAndRefusesWhereNothingListens) {
  // A listener outside every session, started by the test itself: the link
  // is the server's own, so it reaches that port as well. Every
  // server here binds a port of the system's choosing: one chosen here and
  // let go could be taken by another test's server first.
  // It writes the port it bound to a file of its own once it listens (the
  // sockets of a child not yet past exec are still this process's).
  const std::string port_file = (home() / "outsider.port").string();
  std::string py = "python3", c = "-c",
              script =
                  "import http.server,os,sys\n"
                  "s=http.server.HTTPServer(('127.0.0.1',0),http.server.SimpleHTTPRequestHandler)\n"
                  "open(sys.argv[1]+'.t','w').write(str(s.server_port))\n"
                  "os.rename(sys.argv[1]+'.t',sys.argv[1])\n"
                  "s.serve_forever()\n",
              file = port_file;
  char* argv[] = {py.data(), c.data(), script.data(), file.data(), nullptr};
  pid_t outsider = 0;
  ASSERT_EQ(posix_spawnp(&outsider, "python3", nullptr, nullptr, argv, environ), 0);
  std::string outsider_port;
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(port_file);
    return in && std::getline(in, outsider_port) && !outsider_port.empty();
  }));

  auto agent = started("fw");
  const auto agent_pid = static_cast<std::uint32_t>(agent.child->pid());
  engine::TurnMessage message;
  message.text = "http 0 127.0.0.1";
  ASSERT_TRUE(run(engine::begin_agent_turn(agent, message, sink())));
  std::string served;
  ASSERT_TRUE(eventually([&] {
    for (const auto& shown : emitted("agent_event")) {
      if (shown["payload"]["type"] != "assistant_text") continue;
      const std::string text = shown["payload"]["text"];
      if (text.starts_with("echo: serving on ")) served = text.substr(17);
    }
    return !served.empty();
  }));
  put_in_slot("fw", std::move(agent));

  const std::string request = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  auto got = forward(
      static_cast<std::uint16_t>(std::stoi(served)),
      json::array({json::array({"send", "text is not passed on\r\n"}),
                   json::array({"send_binary", request}), json::array({"recv_raw_for", 3})}));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], json({{"text", R"({"forwarding":true,"v":1})"}}));
  std::string answer;
  for (const auto& record : got) {
    if (record.contains("raw")) answer += record["raw"].get<std::string>();
  }
  // The text frame never reached the server, or it would answer 400 first.
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("Directory listing"), std::string::npos) << answer;
  // The service closed its side after its answer: so did the link.
  EXPECT_EQ(got.back(), json({{"closed", true}})) << json(got).dump();

  auto outside = forward(
      static_cast<std::uint16_t>(std::stoi(outsider_port)),
      json::array({json::array({"send_binary", request}), json::array({"recv_raw_for", 3})}));
  ASSERT_FALSE(outside.empty());
  EXPECT_EQ(outside[0], json({{"text", R"({"forwarding":true,"v":1})"}}));
  std::string outside_answer;
  for (const auto& record : outside) {
    if (record.contains("raw")) outside_answer += record["raw"].get<std::string>();
  }
  EXPECT_TRUE(outside_answer.starts_with("HTTP/1.0 200 OK\r\n")) << outside_answer;

  const nolm::testing::RefusingPort nothing;
  const std::string nothing_port = std::to_string(nothing.port());
  auto refused = forward(nothing.port(), json::array({json::array({"recv_until_close"})}));
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(
      refused[0],
      json({{"text", json({{"err", "nothing is listening on port " + nothing_port}}).dump()}}));
  EXPECT_EQ(refused[1], json({{"closed", true}}));

  shared::kill_descendants(agent_pid);
  run(engine::close_session_agent("fw"));
  ::kill(outsider, SIGKILL);
  ::waitpid(outsider, nullptr, 0);
}

}  // namespace
}  // namespace nolm::server
