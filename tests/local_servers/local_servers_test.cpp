// A session's local servers: the listeners of its running agent's tree, with
// the session's shares, against the fake agent and real python servers.

#include "local_servers/local_servers.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "engine/fake_claude_support.h"
#include "platform/processes.h"
#include "tunnels/share_table.h"

extern char** environ;

namespace nolm::local_servers {
namespace {

using platform::LocalServer;
using nolm::testing::run;
using engine::testing::eventually;

// Ends what the agent started even when a test fails half-way, so no server
// is left holding its port for the next run.
struct EndsBelow {
  uint32_t pid;
  ~EndsBelow() { platform::kill_descendants(pid); }
};

class LocalServersTest : public engine::testing::FakeClaudeTest {
 protected:
  // Has the agent's shell start `python3 -m http.server PORT --bind ADDRESS`.
  void serve_http(engine::RunningAgent& agent, std::string port, std::string address) {
    engine::TurnMessage message;
    message.text = "http " + port + " " + address;
    ASSERT_TRUE(run(engine::begin_agent_turn(agent, message, sink())));
    ASSERT_TRUE(eventually([&] {
      for (const auto& shown : emitted("agent_event")) {
        if (shown["payload"]["type"] == "assistant_text" &&
            shown["payload"]["text"] == "echo: serving on " + port)
          return true;
      }
      return false;
    }));
  }

  std::vector<LocalServer> listed(const std::string& id) {
    auto servers = run(list_local_servers(id));
    EXPECT_TRUE(servers) << servers.error();
    return servers.value_or(std::vector<LocalServer>{});
  }
};

TEST_F(LocalServersTest, ListsTheAgentTreesServerWithItsShare) {
  // A server outside the agent's tree, started by the test itself.
  std::string py = "python3", m = "-m", mod = "http.server", port = "5180", bind = "--bind",
              lo = "127.0.0.1";
  char* argv[] = {py.data(), m.data(), mod.data(), port.data(), bind.data(), lo.data(), nullptr};
  pid_t outsider = 0;
  ASSERT_EQ(posix_spawnp(&outsider, "python3", nullptr, nullptr, argv, environ), 0);

  auto agent = started("s1");
  EndsBelow ends{static_cast<uint32_t>(agent.child->pid())};
  serve_http(agent, "5173", "127.0.0.1");
  put_in_slot("s1", std::move(agent));
  auto servers = listed("s1");
  ASSERT_EQ(servers.size(), 1u);
  // "python3" may stand as the full path of the interpreter it resolved to.
  const std::string command = servers[0].process;
  EXPECT_TRUE(command.ends_with("python3 -u -m http.server 5173 --bind 127.0.0.1")) << command;
  EXPECT_EQ(servers, (std::vector<LocalServer>{{5173, command, true, std::nullopt}}));
  EXPECT_EQ(json::to_string(servers),
            R"([{"port":5173,"process":")" + command + R"(","mine":true,"share":null}])");

  tunnels::insert_share("s1", 5173, {"127.0.0.1:1", "https://share.example/s1"});
  EXPECT_EQ(listed("s1"), (std::vector<LocalServer>{
                              {5173, command, true, "https://share.example/s1"}}));
  tunnels::stop_session_shares("s1");

  add_entry("idle");  // in the index, no agent: nothing
  EXPECT_TRUE(listed("idle").empty());
  EXPECT_TRUE(listed("not-indexed").empty());
  platform::kill_descendants(ends.pid);
  run(engine::close_session_agent("s1"));
  ::kill(outsider, SIGKILL);
  ::waitpid(outsider, nullptr, 0);
}

TEST_F(LocalServersTest, AWildcardIPv6ServerIsListedOnce) {
  auto agent = started("s2");
  EndsBelow ends{static_cast<uint32_t>(agent.child->pid())};
  serve_http(agent, "5174", "::");
  put_in_slot("s2", std::move(agent));
  auto servers = listed("s2");
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].port, 5174);
  EXPECT_TRUE(servers[0].mine);
  platform::kill_descendants(ends.pid);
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
  // A folder rule is kept for working folders the platform may report one day.
  auto by_folder = platform::select_local_servers(listeners, {}, std::filesystem::path("/w"),
                                                  {{50, "/w/app"}, {10, "/elsewhere"}}, 1);
  EXPECT_EQ(by_folder, (std::vector<LocalServer>{{9000, "other", false, std::nullopt}}));
  EXPECT_TRUE(platform::find_local_servers(std::nullopt, std::filesystem::path("/")).empty());
}

}  // namespace
}  // namespace nolm::local_servers
