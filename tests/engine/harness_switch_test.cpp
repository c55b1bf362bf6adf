/*
 * Drives switch_harness with a fake Claude Code process and small shell scripts standing for pi
 * and codex. A test puts a started agent in a session's slot, or just adds an index entry, then
 * switches and compares the returned item with the stored index, the session log and the emitted
 * events. Sequence numbers tie the log and the events together. Turns recorded in the log bear on
 * whether the target resumes its conversation and which agents the entry lists.
 */
#include "engine/harness_switch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "fake_claude_support.h"
#include "store/session_log.h"
#include "store/session_queries.h"

namespace nolm::engine {
namespace {

using records::ApprovalPolicy;
using records::Effort;
using testing::FakeClaudeTest;
using testing::run;
using Kind = HarnessKind::Kind;

// A "pi" program on PATH besides the fake Claude Code, and a home folder
// of the test's own, so that no other agent program is found.
class HarnessSwitchTest : public FakeClaudeTest {
 protected:
  // The base class is built before these members, so home() can already be used in their
  // initialisers. The new bin folder goes in front of the old PATH, so the scripts here win over
  // programs of the same name elsewhere.
  HarnessSwitchTest()
      : user_home_("HOME", home().c_str()),
        path_("PATH", ((home() / "bin").string() + ":" + std::getenv("PATH")).c_str()) {
    std::filesystem::create_directories(home() / "bin");
    nolm::testing::write_file(home() / "bin" / "pi", "#!/bin/sh\nexit 0\n");
    ::chmod((home() / "bin" / "pi").c_str(), 0755);
    // Prints app-server for --help and otherwise just exits with 0. Tests below expect a switch to
    // Codex to succeed or to be refused for a running turn, so Codex must not count as missing.
    nolm::testing::write_file(home() / "bin" / "codex",
                              "#!/bin/sh\n[ \"$1\" = --help ] && echo app-server\nexit 0\n");
    ::chmod((home() / "bin" / "codex").c_str(), 0755);
    // The lookup reads the login shell's PATH of this HOME too.
    nolm::testing::login_path(home(), std::getenv("PATH"));
    // Comes last, when HOME, PATH and the scripts are in place, so that no lookup result from an
    // earlier test answers for this one.
    harness::reset_lookups_for_tests();
  }

  // Fixed settings that differ from those of a new entry. Finding "m-2" afterwards shows that the
  // switch applied them, and an empty model shows that it did not.
  Result<records::SessionIndexItem> switch_to(const std::string& id, HarnessKind target) {
    return run(switch_harness(id, target, "m-2", Effort::High, ApprovalPolicy::Plan, true, sink()));
  }
  // Dereferences both the Result and the optional unchecked, so the session must be in the index.
  records::SessionIndexItem entry(const std::string& id) { return **run(store::find_session(id)); }
  // The editor holds references to id and change, which is sound because run waits for the edit to
  // finish. An id that is not in the list changes nothing, though the index is still saved. The
  // ASSERT leaves this helper and not the calling test.
  void set_entry(const std::string& id, std::function<void(records::SessionIndexItem&)> change) {
    store::IndexEditor edit = [&](store::SessionList& list) {
      for (auto& item : list)
        if (item.session_id == id) change(item);
      return store::IndexChange::Save;
    };
    ASSERT_TRUE(run(store::change_index(std::move(edit))));
  }
  bool slot_empty(const std::string& id) { return !run(has_live_agent(id)); }

 private:
  nolm::testing::ScopedEnv user_home_;
  nolm::testing::ScopedEnv path_;
};

// The agent's reader ends while the switch still holds the slot and then
// asked for the slot itself: once the switch has returned, nothing may still
// hold the slot for the agent it ended.
TEST_F(HarnessSwitchTest, TheSlotIsFreeOnceASwitchReturns) {
  // Whether a late reader still holds the slot is a matter of timing, so the check is repeated,
  // each round with a session and an agent of its own.
  for (int round = 0; round < 12; ++round) {
    const std::string id = "r" + std::to_string(round);
    put_in_slot(id, started(id));
    auto updated = switch_to(id, Kind::Pi);
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_TRUE(slot_empty(id)) << id;
  }
}

TEST_F(HarnessSwitchTest, StopsTheAgentTreeAndRecordsTheSwitch) {
  auto agent = started("s1");
  const auto agent_pid = static_cast<uint32_t>(agent.child->pid());
  serve(agent);  // a logged turn, and a child process of the agent
  auto below = testing::children_of(agent_pid, 1);
  ASSERT_EQ(below.size(), 1u);
  // Set beforehand so that its absence after the switch proves it was cleared.
  set_entry("s1", [](auto& item) { item.effort_above = "high"; });
  {
    // The turn state is changed under its lock, and the block releases that lock before the switch
    // has to look at the same turn.
    auto guard = run(agent.turn->lock.lock());
    agent.turn->state.background_tasks = {"t1", "t2"};
  }
  // Read before the move below, after which the agent belongs to the slot.
  const uint64_t next = agent.next_seq->next.load();
  put_in_slot("s1", std::move(agent));

  auto updated = switch_to("s1", Kind::Pi);
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_TRUE(testing::all_gone(below));
  EXPECT_TRUE(testing::all_gone({agent_pid}));
  EXPECT_TRUE(slot_empty("s1"));

  auto shown = emitted("agent_event");
  ASSERT_GE(shown.size(), 2u);
  // The switch shows two events. If next were 5, the emptied task list would be event 5 and
  // agent_switched event 6. The first is shown but not logged, so the log has no event 5 and ends
  // with 6.
  const auto& cleared = shown[shown.size() - 2];
  EXPECT_EQ(cleared["payload"], (nlohmann::json{{"type", "background_tasks_changed"},
                                                {"tasks", nlohmann::json::array()}}));
  EXPECT_EQ(cleared["seq"], next);
  const auto& switched = shown.back();
  EXPECT_EQ(switched["seq"], next + 1);
  EXPECT_EQ(switched["harness"], "pi");
  EXPECT_EQ(
      switched["payload"],
      (nlohmann::json{
          {"type", "agent_switched"}, {"from", "claude_code"}, {"to", "pi"}, {"resumed", false}}));
  auto log = logged("s1");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(testing::payload_type(log.back()), "agent_switched");
  EXPECT_EQ(log.back().seq, next + 1);
  for (const auto& event : log) EXPECT_NE(testing::payload_type(event), "background_tasks_changed");

  EXPECT_EQ(updated->harness, Kind::Pi);
  EXPECT_EQ(updated->model, "m-2");
  EXPECT_EQ(updated->effort, Effort::High);
  EXPECT_EQ(updated->permission_mode, ApprovalPolicy::Plan);
  EXPECT_TRUE(updated->fast);
  EXPECT_FALSE(updated->effort_above);
  EXPECT_TRUE(updated->switched);
  // Claude Code is listed because the log holds a turn of its own.
  EXPECT_EQ(updated->other_agents, std::vector<HarnessKind>{Kind::ClaudeCode});
  EXPECT_EQ(entry("s1"), *updated);
  EXPECT_EQ(emitted("session_changed").back(),
            records::write_session_index_item(records::as_value, *updated));

  // Back to Claude Code, which has its own conversation: resumed, numbered
  // after the log's last event as no agent runs.
  auto back = switch_to("s1", Kind::ClaudeCode);
  ASSERT_TRUE(back) << back.error();
  auto again = logged("s1");
  // Continuing the example, the log ended with 6, so this switch is event 7.
  EXPECT_EQ(again.back().seq, next + 2);
  auto payload = nlohmann::json::parse(records::write_agent_event_payload(again.back().payload));
  EXPECT_EQ(payload["resumed"], true);
  // pi ran no turn, so it is not listed.
  EXPECT_EQ(back->other_agents, std::vector<HarnessKind>{Kind::ClaudeCode});
}

TEST_F(HarnessSwitchTest, RefusalsLeaveEverythingAsItWas) {
  auto agent = started("s1");
  const auto agent_pid = static_cast<uint32_t>(agent.child->pid());
  {
    auto guard = run(agent.turn->lock.lock());
    agent.turn->state.running = true;
  }
  // A second handle to the turn, taken before the agent moves into the slot, so that the test can
  // end the turn further down.
  auto turn = agent.turn;
  put_in_slot("s1", std::move(agent));

  struct Case {
    HarnessKind target;
    std::string error;
  };
  const Case cases[] = {
      {Kind::Codex, "Wait for this turn to finish before switching to Codex."},
  };
  for (const auto& c : cases) EXPECT_EQ(switch_to("s1", c.target).error(), c.error);
  {
    auto guard = run(turn->lock.lock());
    // With the turn over, the refusals that follow can come from the missing program or the
    // unknown session and no longer from a running turn.
    turn->state.running = false;
  }
  EXPECT_EQ(switch_to("s1", Kind::Fx).error(),
            "fx isn't installed. Install it from https://fx.dev/docs/install, then send again.");
  EXPECT_EQ(switch_to("s1", HarnessKind::from_id("zed")).error(),
            "zed isn't installed. Nolm can't install zed, then send again.");
  EXPECT_EQ(switch_to("nope", Kind::Pi).error(), "unknown session nope");
  // The same harness: nothing happens, whatever the turn does.
  auto same = switch_to("s1", Kind::ClaudeCode);
  ASSERT_TRUE(same);
  // switch_to passed "m-2", so an empty model shows that the settings were ignored as well.
  EXPECT_EQ(same->model, "");

  // A refusal must leave no trace: the process lives, the slot is filled, no log file exists and
  // no session_changed was emitted.
  EXPECT_TRUE(shared::process_alive(agent_pid));
  EXPECT_FALSE(slot_empty("s1"));
  EXPECT_FALSE(std::filesystem::exists(log_of("s1")));
  EXPECT_EQ(entry("s1").harness, Kind::ClaudeCode);
  EXPECT_TRUE(emitted("session_changed").empty());
  // No switch ended this agent, so the test has to close it.
  run(close_session_agent("s1"));
}

TEST_F(HarnessSwitchTest, AForkDoesNotListItsSourcesAgent) {
  add_entry("f1");
  set_entry("f1", [](auto& item) { item.fork_from = "src"; });
  std::filesystem::create_directories(home() / "sessions");
  // The copied log ends with event 7, hence the 8 expected for the switch. It also holds a Claude
  // Code turn, which would put that agent in other_agents if fork_from were not set.
  auto seeded = records::new_agent_event("f1", Kind::ClaudeCode, 7, std::nullopt, std::nullopt,
                                         records::TurnStarted{});
  nolm::testing::write_file(log_of("f1"), records::write_agent_event(seeded) + "\n");
  auto updated = switch_to("f1", Kind::Pi);
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_TRUE(updated->other_agents.empty());
  EXPECT_EQ(logged("f1").back().seq, 8u);
}

// Codex, fx and OpenCode begin a new conversation when moved back (the
// hand-over note carries the task); Claude Code, pi and Grok pick theirs up.
// The thread id stays as it was: the agent that starts next records its own.
TEST_F(HarnessSwitchTest, MovingBackResumesOnlyTheAgentsThatKeepTheirConversation) {
  add_entry("k1");
  set_entry("k1", [](auto& item) {
    item.harness = Kind::Codex;
    item.thread_id = "codex-1";
  });
  // Logs the start of a turn, which is what makes a harness count as having worked on the task. No
  // agent process is needed.
  auto worked = [](HarnessKind harness) {
    ASSERT_TRUE(run(store::append_session_event(records::new_agent_event(
        "k1", harness, 0, std::nullopt, std::nullopt, records::TurnStarted{}))));
  };
  // std::get throws unless the last event is an AgentSwitched, so this may be called only straight
  // after a successful switch.
  auto last_resumed = [&] {
    return std::get<records::AgentSwitched>(logged("k1").back().payload).resumed;
  };
  worked(Kind::Codex);
  auto away = switch_to("k1", Kind::Pi);
  ASSERT_TRUE(away) << away.error();
  EXPECT_FALSE(last_resumed()) << "pi never had this task";
  EXPECT_EQ(away->thread_id, "codex-1");
  worked(Kind::Pi);
  auto back = switch_to("k1", Kind::Codex);
  ASSERT_TRUE(back) << back.error();
  EXPECT_FALSE(last_resumed()) << "Codex begins anew";
  // Both agents have a logged turn by now, so both are listed, although Codex is the current one
  // again and did not resume.
  EXPECT_EQ(back->other_agents, (std::vector<HarnessKind>{Kind::Codex, Kind::Pi}));
  auto again = switch_to("k1", Kind::Pi);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(last_resumed()) << "pi keeps its conversation";
}

TEST_F(HarnessSwitchTest, ConversationLooksBackToTheLastSwitch) {
  std::filesystem::create_directories(home() / "sessions");
  std::string log;
  // Lines gather in the string alone. The file changes when write_file puts down the whole text
  // again.
  auto add = [&](HarnessKind harness, records::AgentEventPayload payload) {
    log += records::write_agent_event(records::new_agent_event("c1", harness, 0, std::nullopt,
                                                               std::nullopt, std::move(payload))) +
           "\n";
  };
  add(Kind::ClaudeCode, records::TurnStarted{});
  add(Kind::Pi, records::AgentSwitched{.from = Kind::ClaudeCode, .to = Kind::Pi});
  add(Kind::Pi, records::Error{});
  nolm::testing::write_file(log_of("c1"), log);
  // Claude Code's turn lies before the switch and so does not count. pi's sole event since then is
  // an error, which is no turn, so pi has no conversation either until a TurnStarted is added.
  EXPECT_FALSE(*run(harness_has_conversation("c1", Kind::ClaudeCode)));
  EXPECT_FALSE(*run(harness_has_conversation("c1", Kind::Pi)));
  add(Kind::Pi, records::TurnStarted{});
  nolm::testing::write_file(log_of("c1"), log);
  EXPECT_TRUE(*run(harness_has_conversation("c1", Kind::Pi)));
}

}  // namespace
}  // namespace nolm::engine
