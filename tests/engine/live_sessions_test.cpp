/*
 * Checks the slots that hold each session's running agent, and the rules for closing idle agents
 * and restarting. live_slot makes a slot, an agent is moved into it, and take_agent moves it out
 * again for close_agent while the slot stays. sends_in_flight and restart_pending are shared
 * between tests, so the one that changes them puts them back.
 */
#include "engine/live_sessions.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine_support.h"
#include "harness/claude_code/permissions.h"

namespace nolm::engine {
namespace {

using testing::run;

class LiveSessionsTest : public testing::EngineTest {};

TEST_F(LiveSessionsTest, SlotsAreMadeOnlyByLiveSlotAndOutliveTheirAgent) {
  EXPECT_FALSE(run(is_turn_running("s1")));
  EXPECT_FALSE(run(live_session("s1")));
  auto slot = run(live_slot("s1"));
  // Asking twice must give the same slot, since callers exclude each other through its lock.
  EXPECT_EQ(slot, run(live_slot("s1")));

  auto piped = testing::piped_agent("s1", testing::LinkKind::Claude);
  piped.agent.turn->state.running = true;
  slot->agent = std::move(piped.agent);
  EXPECT_TRUE(run(has_live_agent("s1")));
  EXPECT_TRUE(run(is_turn_running("s1")));

  auto taken = run(take_agent("s1"));
  ASSERT_TRUE(taken);
  // Taking the agent empties the slot but does not remove it.
  EXPECT_TRUE(run(live_session("s1")));
  EXPECT_FALSE(run(has_live_agent("s1")));
  EXPECT_FALSE(run(is_turn_running("s1")));
  EXPECT_TRUE(run(close_agent(std::move(*taken))));
}

TEST_F(LiveSessionsTest, ABusySlotCountsAsLiveAndBlocksTheRestart) {
  auto slot = run(live_slot("s1"));
  // The slot has no agent, yet a held lock makes it count as live. The queries must not wait for
  // the lock either: this thread holds it while run waits for their answer, so they would never
  // return.
  auto guard = slot->lock.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_TRUE(run(has_live_agent("s1")));
  EXPECT_FALSE(run(all_sessions_idle()));
  guard->unlock();
  EXPECT_TRUE(run(all_sessions_idle()));
}

TEST_F(LiveSessionsTest, RestartWaitsForSendsInFlight) {
  sends_in_flight() = 1;
  bool restarted = false;
  std::function<void()> restart = [&restarted] { restarted = true; };
  // run keeps the test's thread waiting, so another thread has to end the send. The 100 ms are
  // several of the 10 ms passed to restart_when_idle.
  std::thread ender([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sends_in_flight() = 0;
  });
  run(restart_when_idle(restart, std::chrono::milliseconds(10)));
  ender.join();
  EXPECT_TRUE(restarted);
  EXPECT_TRUE(restart_pending().load());
  restart_pending() = false;
}

TEST_F(LiveSessionsTest, IdleOnlyAfterTheLimitWithNothingWaiting) {
  auto piped = testing::piped_agent("s1", testing::LinkKind::Claude);
  auto& agent = piped.agent;
  auto now = std::chrono::system_clock::now();
  const auto limit = std::chrono::seconds(900);
  EXPECT_FALSE(agent_idle_for(agent, now, limit));  // never changed
  agent.turn->state.changed_at = now - std::chrono::seconds(899);
  EXPECT_FALSE(agent_idle_for(agent, now, limit));
  // The limit itself is enough: 899 seconds is too short, 900 is idle.
  agent.turn->state.changed_at = now - limit;
  EXPECT_TRUE(agent_idle_for(agent, now, limit));

  // With the time limit already met, each obstacle is set alone and removed again, so a false
  // answer can only come from that one.
  agent.queue->items.push_back({});
  EXPECT_FALSE(agent_idle_for(agent, now, limit));
  agent.queue->items.clear();
  agent.pending->entries["r1"] = claude_code::PendingPermission{};
  EXPECT_FALSE(agent_idle_for(agent, now, limit));
  agent.pending->entries.clear();
  agent.turn->state.background_tasks = {"t1"};
  EXPECT_FALSE(agent_idle_for(agent, now, limit));
  agent.turn->state.background_tasks.clear();
  agent.turn->state.running = true;
  EXPECT_FALSE(agent_idle_for(agent, now, limit));
  agent.turn->state.running = false;

  // The same agent, cleared of obstacles, now goes through the sweep, which has to find it in its
  // slot.
  auto slot = run(live_slot("s1"));
  slot->agent = std::move(agent);
  run(close_idle_agents(now, limit));
  EXPECT_FALSE(run(has_live_agent("s1")));
}

TEST_F(LiveSessionsTest, AnAgentWithoutItsHarnessLinkReadsTheEndOfItsInputOnClose) {
  struct Case {
    const char* name;
    HarnessKind harness;
    AgentLink link;
  };
  // The links are left at their defaults and the child is set separately below, so closing has to
  // work through the child itself.
  const Case cases[] = {
      {"pi", HarnessKind::Kind::Pi, PiLink{}},
      {"fx", HarnessKind::Kind::Fx, FxLink{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = new_running_agent(c.harness, "s1", c.link, 0);
    agent.child = testing::spawn_cat();
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(run(close_agent(std::move(agent))));
    // cat ends on the end of its input, well before the kill would come.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  }
}

TEST_F(LiveSessionsTest, ControlsNameTheSessionAndTheHarness) {
  std::optional<RunningAgent> empty;
  auto missing = require_running_session(empty, "s9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no running session s9");
  // A Codex link is refused, and the error is a general sentence without the harness's name.
  auto control = require_harness_control(AgentLink{CodexLink{}});
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error(), "this control is not wired for this harness");
}

}  // namespace
}  // namespace nolm::engine
