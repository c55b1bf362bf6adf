/*
 * Drives apply_session_switch against Claude Code, Codex and Grok agents and checks what reaches
 * the agent, what changes in the RunningAgent and what lands in the session's log and index. The
 * Claude Code cases start a fake process and read back the control lines it got; the Codex case
 * keeps a pointer to the settings cell and reads it directly; the Grok cases use a link with no
 * process behind it. Calls within one test build on each other, because each starts from the
 * settings the one before left on the agent. A table at the end of the Codex part pins what
 * in_place_switches answers for each harness.
 */
#include "engine/session_switch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/launch_lines.h"
#include "fake_claude_support.h"
#include "store/session_queries.h"

namespace nolm::engine {
namespace {

using records::ApprovalPolicy;
using records::Effort;
using testing::claude_model;
using testing::FakeClaudeTest;
using testing::run;

class SwitchTest : public FakeClaudeTest {
 protected:
  // The index entry comes before the start, and the agent starts in Auto, so a later switch that
  // asks for Auto counts as no change.
  RunningAgent start_claude(const std::string& id) {
    add_entry(id);
    auto start = start_for(id);
    start.permission_mode = ApprovalPolicy::Auto;
    auto agent = run(start_agent(start));
    EXPECT_TRUE(agent) << agent.error();
    return std::move(*agent);
  }
  // The first star takes the lookup's value and the second the item found. Neither is checked, so
  // the id must already be in the index.
  records::SessionIndexItem entry(const std::string& id) { return **run(store::find_session(id)); }
};

TEST_F(SwitchTest, ClaudeCodeGetsOneControlRequestPerChangeAndNoEffort) {
  auto agent = start_claude("s1");
  // Nothing differs: nothing is sent.
  ASSERT_TRUE(run(apply_session_switch(agent, "s1", "claude-test", claude_model(), sink(),
                                       std::nullopt, ApprovalPolicy::Auto, false)));

  auto other = claude_model("claude-other");
  // Three real changes travel with an effort: model, mode and fast give one line each, in that
  // order, and Effort::High gives none, yet the call still succeeds.
  auto done = run(apply_session_switch(agent, "s1", "claude-other", other, sink(), Effort::High,
                                       ApprovalPolicy::Plan, true));
  ASSERT_TRUE(done) << done.error();
  // The lines may show up after the call has returned, so the test waits for three. The exact
  // count that follows also rules out a line from the first call, which had nothing to change.
  ASSERT_TRUE(eventually([&] { return control_lines().size() >= 3; }));
  auto lines = control_lines();
  ASSERT_EQ(lines.size(), 3u);
  // The envelope's keys in their order, the body tagged by "subtype".
  EXPECT_TRUE(lines[0].starts_with(R"({"type":"control_request","request_id":")")) << lines[0];
  // The request carries the model's argument, "claude-other-arg", while the agent goes on to
  // record the id, "claude-other".
  EXPECT_EQ(nlohmann::json::parse(lines[0])["request"],
            (nlohmann::json{{"subtype", "set_model"}, {"model", "claude-other-arg"}}));
  EXPECT_EQ(nlohmann::json::parse(lines[1])["request"],
            (nlohmann::json{{"subtype", "set_permission_mode"}, {"mode", "plan"}}));
  EXPECT_EQ(
      nlohmann::json::parse(lines[2])["request"],
      (nlohmann::json{{"subtype", "apply_flag_settings"}, {"settings", {{"fastMode", true}}}}));
  EXPECT_NE(nlohmann::json::parse(lines[0])["request_id"],
            nlohmann::json::parse(lines[1])["request_id"]);
  EXPECT_EQ(agent.model, "claude-other");
  EXPECT_FALSE(agent.effort);  // Claude Code cannot change effort in place
  EXPECT_EQ(agent.permission_mode, ApprovalPolicy::Plan);
  EXPECT_TRUE(agent.fast);
  // The callers record the settings; the switch itself leaves the index alone.
  EXPECT_EQ(entry("s1").model, "");

  // With no model record the whole call is refused: the Manual mode asked for along with it is not
  // applied either, so the mode stays Plan and the line count stays at 3.
  auto refused = run(apply_session_switch(agent, "s1", "claude-gone", std::nullopt, sink(),
                                          std::nullopt, ApprovalPolicy::Manual, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no model to switch the session to");
  EXPECT_EQ(agent.permission_mode, ApprovalPolicy::Plan);
  EXPECT_EQ(control_lines().size(), 3u);
  ASSERT_TRUE(run(close_agent(std::move(agent))));
}

TEST_F(SwitchTest, FailedWritesRecordWhatTheAgentActuallyRuns) {
  auto agent = start_claude("s1");
  // Makes later control requests fail while the agent object stays usable. std::get throws if the
  // link is of another kind, so this works for a Claude Code agent alone.
  run(close_agent_writer(std::get<ClaudeLink>(agent.link).writer));

  // A failed fast switch is shown in the session; the index keeps the
  // agent's real flag and the switch goes on to succeed.
  auto fast = run(apply_session_switch(agent, "s1", "claude-test", claude_model(), sink(),
                                       std::nullopt, ApprovalPolicy::Auto, true));
  ASSERT_TRUE(fast) << fast.error();
  auto log = logged("s1");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(testing::payload_type(log[0]), "error");
  EXPECT_FALSE(agent.fast);
  // After a switch that works, the index is left alone and its model stays empty. Here it reads
  // "claude-test", so the failure itself made the switch store the agent's settings, with fast
  // still false.
  auto stored = entry("s1");
  EXPECT_EQ(stored.model, "claude-test");
  EXPECT_FALSE(stored.fast);
  EXPECT_EQ(stored.permission_mode, ApprovalPolicy::Auto);

  // A failed model switch is returned, with the current settings recorded.
  auto model = run(apply_session_switch(agent, "s1", "claude-other", claude_model("claude-other"),
                                        sink(), std::nullopt, ApprovalPolicy::Plan, false));
  ASSERT_FALSE(model);
  EXPECT_EQ(agent.model, "claude-test");
  // Plan was asked for in the same call, but the failed model change ended it first, so Auto is
  // what the agent runs and what is stored.
  EXPECT_EQ(entry("s1").permission_mode, ApprovalPolicy::Auto);
  // An error that is returned is not logged as well: the one entry is still that of the failed
  // fast switch.
  EXPECT_EQ(logged("s1").size(), 1u);
  ASSERT_TRUE(run(close_agent(std::move(agent))));
}

TEST(CodexSwitch, ChangesOnlyTheNextTurnsSettings) {
  // The agent's link and the test share this cell, so the switch can be seen without a Codex
  // process.
  auto cell = std::make_shared<CodexSettingsCell>();
  Model first;
  first.id = "gpt-a";
  first.arg = "gpt-a-arg";
  cell->settings = codex_turn_settings(first, "rules", ApprovalPolicy::Auto, false, std::nullopt);
  auto agent = new_running_agent(HarnessKind::Kind::Codex, "c1", CodexLink{cell}, 0);
  agent.model = "gpt-a";

  Model second;
  second.id = "gpt-b";
  second.arg = "gpt-b-arg";
  auto done = run(apply_session_switch(agent, "c1", "gpt-b", second, events::EventSink::global(),
                                       Effort::Xhigh, ApprovalPolicy::BypassPermissions, true));
  ASSERT_TRUE(done) << done.error();
  // A reference into the cell and not a copy, so the checks after the second switch read the new
  // values through it.
  const auto& s = cell->settings;
  EXPECT_EQ(s.model, "gpt-b-arg");
  EXPECT_EQ(s.effort, "xhigh");
  EXPECT_EQ(s.approval_policy, "never");
  EXPECT_EQ(s.sandbox, "danger-full-access");
  EXPECT_EQ(s.sandbox_policy, R"({"type":"dangerFullAccess"})");
  EXPECT_EQ(s.service_tier, "priority");
  EXPECT_EQ(agent.model, "gpt-b");
  EXPECT_EQ(agent.effort, Effort::Xhigh);
  EXPECT_TRUE(agent.fast);

  ASSERT_TRUE(run(apply_session_switch(agent, "c1", "gpt-b", second, events::EventSink::global(),
                                       std::nullopt, ApprovalPolicy::Plan, false)));
  // No effort clears the earlier "xhigh" instead of keeping it, and fast off is written out as
  // "default" instead of being left empty.
  EXPECT_FALSE(s.effort);
  EXPECT_EQ(s.approval_policy, "on-request");
  EXPECT_EQ(s.sandbox, "read-only");
  EXPECT_EQ(s.service_tier, "default");
}

TEST(InPlaceSwitches, ByHarness) {
  struct Case {
    HarnessKind harness;
    bool effort, mode, fast;
  };
  // The columns are effort, mode and fast. Claude Code's false for effort matches the first test,
  // where High sent nothing; "zed" is none of the kinds listed above it and can switch nothing in
  // place.
  const Case cases[] = {
      {HarnessKind::Kind::ClaudeCode, false, true, true},
      {HarnessKind::Kind::Codex, true, true, true},
      {HarnessKind::Kind::Pi, true, false, false},
      {HarnessKind::Kind::Fx, true, true, true},
      {HarnessKind::Kind::Grok, true, false, true},
      {HarnessKind::Kind::OpenCode, true, false, false},
      {HarnessKind::from_id("zed"), false, false, false},
  };
  for (const auto& c : cases) {
    auto can = in_place_switches(c.harness);
    EXPECT_EQ(can.effort, c.effort) << c.harness.id();
    EXPECT_EQ(can.permission_mode, c.mode) << c.harness.id();
    EXPECT_EQ(can.fast, c.fast) << c.harness.id();
  }
}

class GrokSwitchTest : public testing::EngineTest {
 protected:
  // The model cache outlives the fixture, so it is emptied here, which also happens when an ASSERT
  // leaves the test early. Otherwise a later test would still find these models listed.
  ~GrokSwitchTest() override { harness::grok_models_cache().clear_models_cache(); }
};

TEST_F(GrokSwitchTest, EffortTheModelDoesNotTakeAndAnUnlistedModelAreShown) {
  Model listed;
  listed.id = "grok-x";
  listed.label = "Grok X";
  listed.efforts = {Effort::Low, Effort::High};
  harness::grok_models_cache().cache_models("", {listed});
  add_entry("g1");
  auto agent = new_running_agent(HarnessKind::Kind::Grok, "g1", GrokLink{}, 0);
  agent.model = "grok-x";
  // Max is not among the model's low and high, so the call succeeds, logs one error and leaves the
  // effort unset.
  ASSERT_TRUE(run(apply_session_switch(agent, "g1", "grok-x", listed, sink(), Effort::Max,
                                       ApprovalPolicy::Auto, false)));
  // An id grok could run is not refused: only one it cannot (empty, or
  // another harness's) is.
  agent.model = "claude-unlisted";
  ASSERT_TRUE(run(apply_session_switch(agent, "g1", "claude-unlisted", std::nullopt, sink(),
                                       std::nullopt, ApprovalPolicy::Auto, true)));
  auto log = logged("g1");
  ASSERT_EQ(log.size(), 2u);
  auto first = nlohmann::json::parse(records::write_agent_event_payload(log[0].payload));
  // The message uses the model's label, not its id, and names the efforts in the order the record
  // lists them.
  EXPECT_EQ(first["message"],
            "Grok X does not take max — it offers low, high. The effort is unchanged.");
  auto second = nlohmann::json::parse(records::write_agent_event_payload(log[1].payload));
  EXPECT_EQ(second["message"], "this session's model is not one grok lists");
  EXPECT_FALSE(agent.effort);
  EXPECT_FALSE(agent.fast);
  EXPECT_FALSE(run(store::find_session("g1")).value()->fast);
}

TEST_F(GrokSwitchTest, AModelSwitchHandsGrokTheGivenRecordUnlookedUp) {
  Model listed;
  listed.id = "grok-x";
  harness::grok_models_cache().cache_models("", {listed});
  Model other;
  other.id = "grok-y";
  other.arg = "grok-y";
  add_entry("g2");
  // No agent behind the link: the switch reaches grok's own client, which
  // is missing here, instead of stopping at grok's list.
  auto agent = new_running_agent(HarnessKind::Kind::Grok, "g2", GrokLink{}, 0);
  agent.model = "grok-x";
  auto switched = run(apply_session_switch(agent, "g2", "grok-y", other, sink(), std::nullopt,
                                           ApprovalPolicy::Auto, false));
  ASSERT_FALSE(switched);
  // The error is not the one about grok's list, though "grok-y" is missing from the cache, so the
  // list was not what stopped the switch. The agent's model changes only once a switch has worked,
  // hence still "grok-x".
  EXPECT_EQ(switched.error(), "this control is not wired for this harness");
  EXPECT_EQ(agent.model, "grok-x");
}

}  // namespace
}  // namespace nolm::engine
