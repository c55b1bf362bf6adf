#include "engine/watchers.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "fake_claude_support.h"
#include "harness/claude_code/permissions.h"
#include "platform/serving_ports.h"

namespace nolm::engine {
namespace {

using testing::FakeClaudeTest;
using testing::run;
using Clock = std::chrono::system_clock;

class WatcherTest : public FakeClaudeTest {
 protected:
  // The agent reports its background tasks, as its output reader would.
  static void report_tasks(RunningAgent& agent, std::vector<records::BackgroundTask> tasks) {
    auto guard = run(agent.turn->lock.lock());
    (void)apply_turn_event(agent.turn->state, records::BackgroundTasksChanged{.tasks = tasks});
  }
  static records::BackgroundTask task(std::string id, std::string type) {
    records::BackgroundTask t;
    t.task_id = std::move(id);
    t.task_type = std::move(type);
    return t;
  }
  std::vector<nlohmann::json> serving() const { return emitted("session_serving"); }
};

TEST_F(WatcherTest, ReportsThePortsAServingChildListensOn) {
  auto agent = started("s1");
  const auto pid = static_cast<uint32_t>(agent.child->pid());
  const uint16_t port = serve(agent);
  ASSERT_NE(port, 0);
  auto shell = testing::children_of(pid, 1);
  ASSERT_EQ(shell.size(), 1u);
  auto server = testing::children_of(shell[0], 1);  // the agent's shell runs the server
  ASSERT_EQ(server.size(), 1u);
  auto turn = agent.turn;

  // A task that is not a shell's keeps the session out of the scan.
  report_tasks(agent, {task("b1", "local_agent")});
  put_in_slot("s1", std::move(agent));
  run(report_serving_ports(sink()));
  EXPECT_TRUE(serving().empty());

  auto slot = run(live_slot("s1"));
  auto& held = *slot->agent;
  report_tasks(held, {task("b1", "bash")});
  run(report_serving_ports(sink()));
  ASSERT_EQ(serving().size(), 1u);
  EXPECT_EQ(serving()[0], (nlohmann::json{{"sessionId", "s1"}, {"ports", {port}}}));
  {
    auto guard = run(turn->lock.lock());
    EXPECT_EQ(turn->state.serving_ports, std::vector<uint16_t>{port});
  }
  run(report_serving_ports(sink()));  // the same ports: nothing new
  EXPECT_EQ(serving().size(), 1u);

  // A busy slot is skipped for the pass.
  {
    auto guard = run(slot->lock.lock());
    ::kill(static_cast<pid_t>(server[0]), SIGKILL);
    ASSERT_TRUE(testing::all_gone(server));
    run(report_serving_ports(sink()));
    EXPECT_EQ(serving().size(), 1u);
  }
  // The server stopped while its task is still listed.
  run(report_serving_ports(sink()));
  ASSERT_EQ(serving().size(), 2u);
  EXPECT_EQ(serving()[1],
            (nlohmann::json{{"sessionId", "s1"}, {"ports", nlohmann::json::array()}}));
  run(close_session_agent("s1"));
}

TEST_F(WatcherTest, ARunningTurnOrTooFewServersGiveNoPorts) {
  auto agent = started("s1");
  const auto pid = static_cast<uint32_t>(agent.child->pid());
  const uint16_t port = serve(agent);
  // Two tasks, one serving shell: not all of them serve yet.
  EXPECT_EQ(platform::serving_ports({{pid, 2}, {pid, 1}, {pid, 0}}),
            (std::vector<std::vector<uint16_t>>{{}, {port}, {port}}));
  report_tasks(agent, {task("b1", "bash")});
  {
    auto guard = run(agent.turn->lock.lock());
    begin_turn(agent.turn->state);
  }
  put_in_slot("s1", std::move(agent));
  run(report_serving_ports(sink()));
  EXPECT_TRUE(serving().empty());
  run(close_session_agent("s1"));
}

TEST_F(WatcherTest, IdleAgentsAreClosedAtTheLimit) {
  auto agent = started("s1");
  const auto pid = static_cast<uint32_t>(agent.child->pid());
  EXPECT_FALSE(agent_idle_for(agent, Clock::now() + std::chrono::hours(1),
                              std::chrono::seconds(900)));  // no change yet
  report_tasks(agent, {});
  Clock::time_point changed;
  {
    auto guard = run(agent.turn->lock.lock());
    changed = *agent.turn->state.changed_at;
  }
  const auto limit = std::chrono::seconds(900);
  EXPECT_FALSE(agent_idle_for(agent, changed + std::chrono::seconds(899), limit));
  EXPECT_TRUE(agent_idle_for(agent, changed + limit, limit));
  {
    std::lock_guard pending(agent.pending->mutex);
    agent.pending->entries["r1"] = claude_code::PendingPermission{};
  }
  EXPECT_FALSE(agent_idle_for(agent, changed + std::chrono::seconds(2000), limit));
  {
    std::lock_guard pending(agent.pending->mutex);
    agent.pending->entries.clear();
  }
  report_tasks(agent, {task("b1", "bash")});
  EXPECT_FALSE(agent_idle_for(agent, changed + std::chrono::seconds(2000), limit));
  report_tasks(agent, {});
  {
    auto guard = run(agent.turn->lock.lock());
    changed = *agent.turn->state.changed_at;
  }
  put_in_slot("s1", std::move(agent));

  run(close_idle_agents(changed + std::chrono::seconds(899), limit));
  EXPECT_TRUE(run(has_live_agent("s1")));
  run(close_idle_agents(changed + limit, limit));
  // The closed agent's reader takes the slot for its exit handling, which
  // reads as busy (live) for a moment.
  EXPECT_TRUE(eventually([&] { return !run(has_live_agent("s1")); }));
  EXPECT_TRUE(testing::all_gone({pid}));
}

TEST_F(WatcherTest, AnAgentIsEndedAtOnceOnlyWhileNothingHappensInIt) {
  auto busy = started("s1");
  auto idle = started("s2");
  const auto idle_pid = static_cast<uint32_t>(idle.child->pid());
  report_tasks(idle, {});  // its last change is behind it
  {
    auto guard = run(busy.turn->lock.lock());
    begin_turn(busy.turn->state);
  }
  put_in_slot("s1", std::move(busy));
  put_in_slot("s2", std::move(idle));

  EXPECT_FALSE(run(close_agent_if_idle("s1")));
  EXPECT_TRUE(run(has_live_agent("s1")));
  EXPECT_TRUE(run(close_agent_if_idle("s2")));
  EXPECT_TRUE(eventually([&] { return !run(has_live_agent("s2")); }));
  EXPECT_TRUE(testing::all_gone({idle_pid}));
  EXPECT_FALSE(run(close_agent_if_idle("nobody")));
  run(close_session_agent("s1"));
}

// The watchers pass on a fixed period from their first pass: a slow pass
// does not push the later ones back, and one that overran a period is
// followed at once. Time here is a clock of the test's own.
TEST(WatcherPeriod, PassesKeepTheirScheduleWhateverEachTakes) {
  using namespace std::chrono_literals;
  using Steady = std::chrono::steady_clock;
  struct Case {
    const char* name;
    std::chrono::seconds period;
    std::vector<std::chrono::seconds> takes;   // how long each pass runs
    std::vector<std::chrono::seconds> starts;  // when each pass begins
  };
  const std::vector<Case> cases = {
      {"quick passes", 60s, {1s, 10s, 59s, 0s}, {0s, 60s, 120s, 180s}},
      {"one pass overruns", 60s, {10s, 10s, 70s, 10s, 10s}, {0s, 60s, 120s, 190s, 240s}},
      {"one pass overruns two periods", 15s, {2s, 40s, 2s, 2s, 2s}, {0s, 15s, 55s, 57s, 60s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Steady::time_point origin{std::chrono::hours(1)};
    Steady::time_point now = origin;
    std::vector<std::chrono::seconds> starts;
    PeriodClock clock{.now = [&] { return now; },
                      .wait_until = [&](Steady::time_point deadline) -> asio::awaitable<void> {
                        now = std::max(now, deadline);
                        co_return;
                      }};
    std::function<asio::awaitable<bool>()> pass = [&]() -> asio::awaitable<bool> {
      if (starts.size() == c.takes.size()) co_return false;
      starts.push_back(std::chrono::duration_cast<std::chrono::seconds>(now - origin));
      now += c.takes[starts.size() - 1];
      co_return true;
    };
    run(run_on_period(c.period, std::move(pass), std::move(clock)));
    EXPECT_EQ(starts, c.starts);
  }
}

}  // namespace
}  // namespace nolm::engine
