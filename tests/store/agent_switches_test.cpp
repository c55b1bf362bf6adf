// Where a session's agent program was switched, and away from which.

#include "store/agent_switches.h"

#include <gtest/gtest.h>

namespace nolm::store {
namespace {

using records::AgentEvent;
using records::HarnessKind;

// Checks that a switch is reported with its index in the whole event list, ordinary text events
// counted, and with the agent that was left. The events differ in nothing but their payload; the
// same list is examined empty, with twelve texts, and with two of those replaced by switches.
AgentEvent event(records::AgentEventPayload payload) {
  AgentEvent e;
  e.payload = std::move(payload);
  return e;
}

TEST(AgentSwitches, PositionsCountEveryEvent) {
  std::vector<AgentEvent> events;
  EXPECT_TRUE(collect_agent_switches(events).empty());
  for (int i = 0; i < 12; ++i) events.push_back(event(records::AssistantText{}));
  EXPECT_TRUE(collect_agent_switches(events).empty());

  events[2] = event(records::AgentSwitched{HarnessKind::Kind::Codex, HarnessKind::Kind::Pi, false});
  events[9] = event(
      records::AgentSwitched{HarnessKind::from_id("newcomer"), HarnessKind::Kind::Codex, true});
  // Counting only the switches would give positions 0 and 1 here instead of 2 and 9.
  auto switches = collect_agent_switches(events);
  ASSERT_EQ(switches.size(), 2u);
  EXPECT_EQ(switches[0].position, 2u);
  EXPECT_EQ(switches[0].from, HarnessKind(HarnessKind::Kind::Codex));
  EXPECT_EQ(switches[1].position, 9u);
  EXPECT_EQ(switches[1].from.id(), "newcomer");
}

}  // namespace
}  // namespace nolm::store
