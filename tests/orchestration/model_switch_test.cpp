// "set_model" through the request server on sessions of the index and a
// live session of the fake Claude Code: reports, effort choices and their
// refusals, a move to the agent whose model was asked, and the switch
// handed to the running agent.

#include "orchestration/model_switch.h"

#include <gtest/gtest.h>

#include "live_sessions_support.h"
#include "request_server_support.h"

namespace nolm::orchestration {
namespace {

using namespace nolm::orchestration::testing;
using nlohmann::json;
using records::Effort;
using records::HarnessKind;

class ModelSwitchTest : public LiveSessionsTest {
 protected:
  json ask(json request) { return server_.ask("set_model", std::move(request)); }
  SessionIndexItem add_on(const std::string& id, HarnessKind harness, std::string model,
                          std::optional<Effort> effort,
                          ApprovalPolicy mode = ApprovalPolicy::Auto) {
    auto item = session(id, mode);
    item.harness = harness;
    item.model = std::move(model);
    item.effort = effort;
    return add(item);
  }
  size_t changes() const { return emitted("session_model_changed").size(); }

  RequestServer server_{home(), sink()};
};

TEST_F(ModelSwitchTest, NoModelAndNoEffortOnlyReports) {
  add_on("s1", HarnessKind::Kind::ClaudeCode, "opus", Effort::High);
  auto answer = ask({{"sessionId", "s1"}});
  ASSERT_EQ(answer["status"], "model") << answer.dump();
  EXPECT_EQ(answer["model"], "Opus 5.5");
  EXPECT_EQ(answer["effort"], "high");
  EXPECT_EQ(answer["changed"], false);
  EXPECT_EQ(answer["session"]["sessionId"], "s1");
  EXPECT_TRUE(emitted("session_changed").empty());
  EXPECT_EQ(changes(), 0u);
}

TEST_F(ModelSwitchTest, AnEffortOrModelIsStoredAndAnnounced) {
  add_on("s1", HarnessKind::Kind::ClaudeCode, "opus", Effort::High);
  change_entry("s1", [](SessionIndexItem& e) { e.effort_above = "max"; });
  auto lowered = ask({{"sessionId", "s1"}, {"effort", "low"}});
  EXPECT_EQ(lowered["effort"], "low");
  EXPECT_EQ(lowered["changed"], true);
  EXPECT_EQ(entry("s1").effort, Effort::Low);
  EXPECT_EQ(entry("s1").effort_above, std::nullopt);
  ASSERT_EQ(changes(), 1u);
  EXPECT_EQ(emitted("session_model_changed")[0]["effort"], "low");
  EXPECT_EQ(emitted("session_changed").size(), 1u);

  // Another model keeps the level it offers.
  auto sonnet = ask({{"sessionId", "s1"}, {"model", "sonnet"}});
  EXPECT_EQ(sonnet["model"], "Sonnet 5.5");
  EXPECT_EQ(sonnet["effort"], "low");
  EXPECT_EQ(entry("s1").model, "sonnet");
  // Asking for what it runs changes nothing.
  EXPECT_EQ(ask({{"sessionId", "s1"}, {"model", "sonnet"}})["changed"], false);
  EXPECT_EQ(changes(), 2u);
}

TEST_F(ModelSwitchTest, AModelThatDoesNotOfferTheCurrentLevelTakesItsDefault) {
  add_on("s1", HarnessKind::Kind::ClaudeCode, "opus", Effort::Ultra);
  auto answer = ask({{"sessionId", "s1"}, {"model", "opus"}});
  EXPECT_EQ(answer["effort"], "high");
  EXPECT_EQ(answer["changed"], true);
  EXPECT_EQ(entry("s1").effort, Effort::High);
  // A model without levels runs with none.
  auto custom = ask({{"sessionId", "s1"}, {"model", "claude-custom-1"}});
  EXPECT_EQ(custom["model"], "claude-custom-1");
  EXPECT_FALSE(custom.contains("effort") && !custom["effort"].is_null());
  EXPECT_EQ(entry("s1").effort, std::nullopt);
}

TEST_F(ModelSwitchTest, RefusalsStoreNothing) {
  add_on("s1", HarnessKind::Kind::ClaudeCode, "opus", Effort::High);
  add_on("odd", HarnessKind::from_id("weird-agent"), "m", std::nullopt);
  struct Case {
    json request;
    std::string message;
  } cases[] = {
      {{{"sessionId", "s1"}, {"effort", "ultra"}},
       "Opus 5.5 takes effort low, medium, high, xhigh, max"},
      {{{"sessionId", "s1"}, {"model", "claude-custom-1"}, {"effort", "high"}},
       "claude-custom-1 takes no effort level"},
      {{{"sessionId", "s1"}, {"effort", "huge"}},
       "unknown effort huge \u2014 try low, medium, high, xhigh, max or ultra"},
      {{{"sessionId", "s1"}, {"model", "gpt-9"}},
       "unknown model gpt-9 \u2014 try fable, opus, claude-fable-5, claude-opus-5, "
       "claude-opus-4-8, sonnet, haiku"},
      {{{"sessionId", "ghost"}, {"model", "opus"}}, "no session ghost"},
      // Refused before any model is looked at.
      {{{"sessionId", "odd"}, {"model", "gpt-9"}},
       "this build cannot run that session's agent, weird-agent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask(c.request), (json{{"status", "error"}, {"message", c.message}}))
        << c.request.dump();
  }
  EXPECT_EQ(entry("s1").model, "opus");
  EXPECT_EQ(entry("s1").effort, Effort::High);
  EXPECT_EQ(changes(), 0u);
}

TEST_F(ModelSwitchTest, AModelOfAnotherAgentMovesTheSession) {
  // pi would take any name, but its list does not know "opus"; the Claude
  // Code found on PATH does.
  add_on("p1", HarnessKind::Kind::Pi, "some-model", Effort::Low, ApprovalPolicy::Plan);
  auto answer = ask({{"sessionId", "p1"}, {"model", "opus"}});
  ASSERT_EQ(answer["status"], "model") << answer.dump();
  EXPECT_EQ(answer["model"], "Opus 5.5 on Claude Code");
  EXPECT_EQ(answer["effort"], "high");  // the current level is dropped with the move
  EXPECT_EQ(answer["changed"], true);
  const auto moved = entry("p1");
  EXPECT_EQ(moved.harness, HarnessKind(HarnessKind::Kind::ClaudeCode));
  EXPECT_EQ(moved.model, "opus");
  EXPECT_EQ(moved.permission_mode, ApprovalPolicy::Plan);
  EXPECT_EQ(changes(), 1u);
  bool switched = false;
  for (const auto& event : logged("p1"))
    switched = switched || std::holds_alternative<records::AgentSwitched>(event.payload);
  EXPECT_TRUE(switched);
}

// pi, OpenCode and grok take a name their lists do not know (a model of a
// provider set up in the agent itself); when no other agent lists it, the
// session keeps its agent and takes the name. A name an agent refuses is
// refused with the agent's listed ids, an empty list included.
TEST_F(ModelSwitchTest, AModelTheOwnAgentTakesButNoAgentListsStaysOnIt) {
  for (auto harness :
       {HarnessKind::Kind::Pi, HarnessKind::Kind::OpenCode, HarnessKind::Kind::Grok}) {
    const std::string id = "s" + std::string(HarnessKind(harness).id());
    SCOPED_TRACE(id);
    add_on(id, harness, "some-model", std::nullopt);
    auto answer = ask({{"sessionId", id}, {"model", "my-own-model"}});
    ASSERT_EQ(answer["status"], "model") << answer.dump();
    EXPECT_EQ(answer["model"], "my-own-model");
    EXPECT_EQ(answer["changed"], true);
    EXPECT_EQ(entry(id).harness, HarnessKind(harness));
    EXPECT_EQ(entry(id).model, "my-own-model");
  }
  EXPECT_EQ(changes(), 3u);

  add_on("p0", HarnessKind::Kind::Pi, "some-model", std::nullopt);
  EXPECT_EQ(ask({{"sessionId", "p0"}, {"model", ""}}),
            (json{{"status", "error"}, {"message", "unknown model  \u2014 try "}}));
  EXPECT_EQ(entry("p0").model, "some-model");
  EXPECT_EQ(changes(), 3u);
}

TEST_F(ModelSwitchTest, ARunningClaudeCodeSwitchesInPlace) {
  new_session("live");
  auto answer = ask({{"sessionId", "live"}, {"model", "sonnet"}});
  ASSERT_EQ(answer["status"], "model") << answer.dump();
  EXPECT_EQ(answer["model"], "Sonnet 5.5");
  EXPECT_EQ(entry("live").model, "sonnet");
  EXPECT_TRUE(eventually([&] {
    for (const auto& line : control_lines())
      if (line.find("set_model") != std::string::npos && line.find("sonnet") != std::string::npos)
        return true;
    return false;
  }));
  // Handed over, not restarted.
  EXPECT_TRUE(run(engine::has_live_agent("live")));
}

}  // namespace
}  // namespace nolm::orchestration
