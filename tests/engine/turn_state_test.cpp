/*
 * Checks how a session's turn state moves as turns begin and agent events arrive, and how its
 * status reaches the index and the listeners. begin_turn and apply_turn_event change the state in
 * place and return a status only when it differs from the one held, so a caller can tell whether
 * there is news to send. emit_session_status then stores that status and emits it.
 */
#include "engine/turn_state.h"

#include <gtest/gtest.h>

#include "engine_support.h"

namespace nolm::engine {
namespace {

using records::BackgroundTask;
using records::BackgroundTasksChanged;

TEST(TurnStateTest, BeginTurnAnswersOnlyTheChange) {
  TurnState state;
  EXPECT_EQ(begin_turn(state), SessionStatus::InProgress);
  EXPECT_EQ(begin_turn(state), std::nullopt);
  // The second call reports nothing, yet it still counts as a change of the turn.
  EXPECT_EQ(state.turn_changes, 2u);
  EXPECT_TRUE(state.begun_locally);
  // The agent's own report of the turn leaves the local mark.
  EXPECT_EQ(apply_turn_event(state, records::TurnStarted{}), std::nullopt);
  EXPECT_TRUE(state.begun_locally);
}

TEST(TurnStateTest, CompletedTurnClearsRunningEvenWithoutAChange) {
  TurnState state;
  // The status is already Completed, so there is no news to return; running and auth_failed must
  // be updated all the same.
  state.status = SessionStatus::Completed;
  state.running = true;
  records::TurnCompleted done;
  done.auth_failed = true;
  EXPECT_EQ(apply_turn_event(state, done), std::nullopt);
  EXPECT_FALSE(state.running);
  EXPECT_TRUE(state.auth_failed);
}

TEST(TurnStateTest, ShellTasksAndRateLimits) {
  struct Case {
    std::vector<std::string> types;
    bool only_shell;
  };
  // An empty task list counts as only shell tasks, while one "agent" among them is enough to make
  // it false.
  for (const auto& c :
       std::vector<Case>{{{"bash", "local_bash"}, true}, {{"bash", "agent"}, false}, {{}, true}}) {
    TurnState state;
    // Ports found earlier belong to the old task list, so any new list empties them.
    state.serving_ports = {3000};
    BackgroundTasksChanged changed;
    for (const auto& type : c.types) changed.tasks.push_back({"t" + type, type, ""});
    EXPECT_EQ(apply_turn_event(state, changed), std::nullopt);
    EXPECT_EQ(state.only_shell_tasks, c.only_shell);
    EXPECT_EQ(state.background_tasks.size(), c.types.size());
    EXPECT_TRUE(state.serving_ports.empty());
  }
  TurnState state;
  records::RateLimited overage;
  overage.resets_at = "2030-01-01T00:00:00Z";
  // While overage is in use the limit does not hold the session up, so no reset time is kept. The
  // same event without overage stores it, and the next turn's start clears it.
  overage.using_overage = true;
  apply_turn_event(state, overage);
  EXPECT_FALSE(state.rate_limit_resets_at);
  overage.using_overage = false;
  apply_turn_event(state, overage);
  EXPECT_EQ(state.rate_limit_resets_at, "2030-01-01T00:00:00Z");
  apply_turn_event(state, records::TurnStarted{});
  EXPECT_FALSE(state.rate_limit_resets_at);
}

class EmitStatusTest : public testing::EngineTest {};

TEST_F(EmitStatusTest, StoresTheStatusAndSendsNullModifiedWithoutAnEntry) {
  // No entry exists for "ghost", so there is no modified time to send. The event still goes out,
  // with null.
  testing::run(emit_session_status("ghost", SessionStatus::InProgress, sink()));
  add_entry("s1");
  testing::run(emit_session_status("s1", SessionStatus::Completed, sink()));
  auto sent = emitted("session_status");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], nlohmann::json::parse(
                         R"({"sessionId":"ghost","status":"in_progress","modified":null})"));
  EXPECT_EQ(sent[1]["status"], "completed");
  EXPECT_TRUE(sent[1]["modified"].is_string());
  auto entry = testing::run(store::load_sessions());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->at(0).status, SessionStatus::Completed);
}

}  // namespace
}  // namespace nolm::engine
