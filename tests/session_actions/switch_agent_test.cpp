// Moving a session to another agent refuses an unknown session and a model
// of another agent before anything changes, and does nothing for the agent
// the session already runs.
#include <gtest/gtest.h>

#include "events/event_sink.h"
#include "session_actions/turn_commands.h"
#include "store/index_support.h"
#include "store/session_queries.h"

namespace nolm::session_actions {
namespace {

using records::ApprovalPolicy;
using records::Effort;
using Kind = records::HarnessKind::Kind;
using store::testing::IndexTest;

class SwitchAgentTest : public IndexTest {
 protected:
  Result<> switch_to(const std::string& id, records::HarnessKind harness, std::string model) {
    return run(switch_agent(id, std::move(harness), std::move(model), Effort::High,
                            ApprovalPolicy::Plan, true, sink_));
  }
  events::EventSink sink_;
};

TEST_F(SwitchAgentTest, RefusalsAndTheSameAgentChangeNothing) {
  records::SessionIndexItem entry = store::testing::item("s1");
  entry.harness = Kind::ClaudeCode;
  entry.model = "m-1";
  seed({entry});
  const std::string before = index_text();

  struct Case {
    const char* id;
    records::HarnessKind harness;
    const char* model;
    std::optional<std::string> error;  // none: succeeds
  };
  const Case cases[] = {
      {"nobody", Kind::Codex, "m-1", "no session nobody"},
      // The model, effort and fast flag given with it are not applied.
      {"s1", Kind::ClaudeCode, "not-a-listed-model", std::nullopt},
      {"s1", Kind::Codex, "not-a-listed-model", "not-a-listed-model is not a Codex model"},
  };
  for (const Case& c : cases) {
    auto switched = switch_to(c.id, c.harness, c.model);
    if (c.error) {
      ASSERT_FALSE(switched) << c.id << " " << c.model;
      EXPECT_EQ(switched.error(), *c.error);
    } else {
      EXPECT_TRUE(switched) << switched.error();
    }
    EXPECT_EQ(index_text(), before) << c.id << " " << c.model;
  }
}

}  // namespace
}  // namespace nolm::session_actions
