// A session's local servers: the listeners of its running agent's tree, with
// the session's shares, against the fake agent and real python servers.

#include "local_servers/local_servers.h"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/fake_claude_support.h"
#include "relay_bridge/share_table.h"
#include "shared/process_table.h"
#include "shared/processes.h"

extern char** environ;

namespace nolm::local_servers {
namespace {

using engine::testing::eventually;
using nolm::testing::run;
using platform::LocalServer;

// Ends what the agent started even when a test fails half-way, so no server
// is left holding its port for the next run.
struct EndsBelow {
  uint32_t pid;
  ~EndsBelow() { shared::kill_descendants(pid); }
};

// Ends a program the test started itself, however the test ends.
struct EndsProgram {
  pid_t pid = 0;
  ~EndsProgram() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// Ends a server that was left to another parent when its shell exited.
struct EndsOrphan {
  pid_t pid = 0;
  ~EndsOrphan() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, WNOHANG);
  }
};

class LocalServersTest : public engine::testing::FakeClaudeTest {
 protected:
  // Has the agent's shell start `python3 -m http.server 0 --bind ADDRESS`
  // and answers the port it bound: the system's choice, so that copies of
  // these tests running at once (each case alone and the whole program)
  // never race for one.
  std::string serve_http(engine::RunningAgent& agent, std::string address) {
    engine::TurnMessage message;
    message.text = "http 0 " + address;
    EXPECT_TRUE(run(engine::begin_agent_turn(agent, message, sink())));
    std::string port;
    EXPECT_TRUE(eventually([&] {
      for (const auto& shown : emitted("agent_event")) {
        if (shown["payload"]["type"] != "assistant_text") continue;
        const std::string text = shown["payload"]["text"];
        if (text.starts_with("echo: serving on ")) port = text.substr(17);
      }
      return !port.empty();
    }));
    return port;
  }

  std::vector<LocalServer> listed(const std::string& id) {
    auto servers = run(list_local_servers(id));
    EXPECT_TRUE(servers) << servers.error();
    return servers.value_or(std::vector<LocalServer>{});
  }
};

TEST_F(LocalServersTest, ListsTheAgentTreesServerWithItsShare) {
  // A server outside the agent's tree, started by the test itself.
  std::string py = "python3", m = "-m", mod = "http.server", port = "0", bind = "--bind",
              lo = "127.0.0.1";
  char* argv[] = {py.data(), m.data(), mod.data(), port.data(), bind.data(), lo.data(), nullptr};
  EndsProgram outsider;
  ASSERT_EQ(posix_spawnp(&outsider.pid, "python3", nullptr, nullptr, argv, environ), 0);

  auto agent = started("s1");
  EndsBelow ends{static_cast<uint32_t>(agent.child->pid())};
  const std::string mine = serve_http(agent, "127.0.0.1");
  ASSERT_FALSE(mine.empty());
  const auto mine_port = static_cast<std::uint16_t>(std::stoi(mine));
  put_in_slot("s1", std::move(agent));
  auto servers = listed("s1");
  ASSERT_EQ(servers.size(), 1u);
  // The interpreter's file name ("python3" may resolve to "python3.11"),
  // without its folder or arguments.
  const std::string command = servers[0].process;
  EXPECT_TRUE(command.starts_with("python3")) << command;
  EXPECT_EQ(command.find_first_of(" /"), std::string::npos) << command;
  EXPECT_EQ(servers, (std::vector<LocalServer>{{mine_port, command, true, std::nullopt}}));
  EXPECT_EQ(json::to_string(servers), R"([{"port":)" + mine + R"(,"process":")" + command +
                                          R"(","mine":true,"share":null}])");

  relay_bridge::insert_share("s1", mine_port, {"127.0.0.1:1", "https://share.example/s1"});
  EXPECT_EQ(listed("s1"),
            (std::vector<LocalServer>{{mine_port, command, true, "https://share.example/s1"}}));
  relay_bridge::stop_session_shares("s1");
  EXPECT_TRUE(listed("not-indexed").empty());

  // Once the server has gone, a session of that folder with no agent lists nothing.
  shared::kill_descendants(ends.pid);
  add_entry("idle");
  EXPECT_TRUE(eventually([&] { return listed("idle").empty(); }));
  run(engine::close_session_agent("s1"));
}

// An agent's shell that ran `server &` has exited, so the server is no
// longer below the agent; it works in the session's folder, which is what
// makes it the session's.
TEST_F(LocalServersTest, AServerTheShellPutInTheBackgroundIsListedByItsFolder) {
  auto agent = started("s3");
  const auto agent_pid = static_cast<uint32_t>(agent.child->pid());
  EndsBelow ends{agent_pid};
  engine::TurnMessage message;
  message.text = "run python3 -m http.server 0 --bind 127.0.0.1 >/dev/null 2>&1 & echo $!";
  ASSERT_TRUE(run(engine::begin_agent_turn(agent, message, sink())));
  pid_t server = 0;
  ASSERT_TRUE(eventually([&] {
    for (const auto& shown : emitted("agent_event")) {
      const auto& payload = shown["payload"];
      if (payload["type"] != "assistant_text") continue;
      std::string text = payload["text"];
      if (text.starts_with("echo: ran: ")) server = std::stoi(text.substr(11));
    }
    return server > 0;
  }));
  EndsOrphan ends_server{server};
  std::uint16_t port = 0;
  ASSERT_TRUE(eventually([&] {
    for (const auto& l : platform::listening_ports())
      if (l.pid == static_cast<std::uint32_t>(server)) port = l.port;
    return port != 0;
  }));
  ASSERT_FALSE(shared::process_tree(agent_pid).contains(static_cast<std::uint32_t>(server)));
  put_in_slot("s3", std::move(agent));

  auto servers = listed("s3");
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].port, port);
  EXPECT_FALSE(servers[0].mine);
  EXPECT_TRUE(servers[0].process.starts_with("python3")) << servers[0].process;
  run(engine::close_session_agent("s3"));
}

TEST_F(LocalServersTest, AWildcardIPv6ServerIsListedOnce) {
  auto agent = started("s2");
  EndsBelow ends{static_cast<uint32_t>(agent.child->pid())};
  const std::string port = serve_http(agent, "::");
  ASSERT_FALSE(port.empty());
  put_in_slot("s2", std::move(agent));
  auto servers = listed("s2");
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].port, std::stoi(port));
  EXPECT_TRUE(servers[0].mine);
  shared::kill_descendants(ends.pid);
  run(engine::close_session_agent("s2"));
}

TEST(SelectLocalServers, OwnListenersFirstRowsAndOrder) {
  using platform::Listener;
  const std::vector<Listener> listeners = {
      {"node a", 10, 8080}, {"node b", 11, 3000}, {"self", 1, 7000},
      {"node c", 12, 3000},  // the IPv6 row of another tree process: the first row wins
      {"other", 50, 9000},   // outside the tree
      {"", 13, 4000},        // ended before the names were read
  };
  std::unordered_set<std::uint32_t> tree = {1, 10, 11, 12, 13};
  auto got = platform::select_local_servers(listeners, tree, std::nullopt, {}, 1);
  EXPECT_EQ(got, (std::vector<LocalServer>{{3000, "node b", true, std::nullopt},
                                           {4000, "", true, std::nullopt},
                                           {8080, "node a", true, std::nullopt}}));
  // A listener working inside the session's folder is the session's too.
  auto by_folder = platform::select_local_servers(listeners, {}, std::filesystem::path("/w"),
                                                  {{50, "/w/app"}, {10, "/elsewhere"}}, 1);
  EXPECT_EQ(by_folder, (std::vector<LocalServer>{{9000, "other", false, std::nullopt}}));
  EXPECT_TRUE(platform::find_local_servers(std::nullopt, std::nullopt).empty());
}

}  // namespace
}  // namespace nolm::local_servers
