/*
 * Checks how send_message treats an fx session that is busy, either with an ordinary turn or with
 * a compaction run. The fixture builds an agent over a pipe with its turn already begun and keeps
 * its own handles to the turn and the fx session. A test adjusts that state, calls put_in_slot to
 * move the agent into the live slot, and then sends.
 */
#include <gtest/gtest.h>

#include <thread>

#include "engine/send_message.h"
#include "harness/fx/session.h"
#include "lifecycle_support.h"
#include "store/session_index.h"
#include "support/no_agents.h"

namespace nolm::engine {
namespace {

using testing::run;

// An fx session whose agent (a pipe into `cat`) is in its slot with a turn
// running.
class SendFxTest : public testing::EngineTest {
 protected:
  SendFxTest() : piped_(testing::piped_agent("x1", testing::LinkKind::Fx)) {
    add_entry("x1");
    EXPECT_TRUE(run(store::change_index([](store::SessionList& list) {
      list.back().harness = HarnessKind::Kind::Fx;
      return store::IndexChange::Save;
    })));
    (void)begin_turn(piped_.agent.turn->state);
    // Kept before put_in_slot moves the agent away, so a test can still reach the turn and the
    // session.
    turn_ = piped_.agent.turn;
    fx_ = std::get<FxLink>(piped_.agent.link).session;
  }

  void put_in_slot() {
    auto slot = run(live_slot("x1"));
    run([](LiveSession slot, RunningAgent agent) -> boost::asio::awaitable<void> {
      auto guard = co_await slot->lock.lock();
      slot->agent = std::move(agent);
    }(slot, std::move(piped_.agent)));
  }

  SendRequest request_for(std::string text) {
    SendRequest request;
    request.harness = HarnessKind::Kind::Fx;
    request.session_id = "x1";
    request.prompt = std::move(text);
    request.project_path = home().string();
    request.sink = &sink();
    return request;
  }

  // The restarted agent is looked up: no fx of this machine's is found.
  nolm::testing::NoAgentsInstalled none_;
  testing::PipedAgent piped_;
  TurnCell turn_;
  std::shared_ptr<fx::FxSession> fx_;
};

TEST_F(SendFxTest, ARunningTurnQueuesAndHoldsTheSettingsBackUntilItEnds) {
  put_in_slot();
  auto request = request_for("next");
  request.permission_mode = records::ApprovalPolicy::Plan;
  request.effort = records::Effort::Low;
  auto sent = run(send_message(std::move(request)));
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(std::get<Sent>(*sent).queued);
  // The message is queued, but its changed mode and effort wait on the fx session instead of
  // reaching the running agent.
  auto deferred = fx::fx_take_deferred(*fx_);
  ASSERT_TRUE(deferred);
  EXPECT_EQ(deferred->permission_mode, records::ApprovalPolicy::Plan);
  EXPECT_EQ(deferred->effort, records::Effort::Low);

  // The spaces do not hide the command: it is refused, not queued as text.
  auto compact = run(send_message(request_for("  /compact ")));
  ASSERT_FALSE(compact);
  EXPECT_EQ(compact.error().text,
            "fx can compact only once this task is idle, with no turn or background task "
            "running.");
}

TEST_F(SendFxTest, AMessageWaitsForARunningCompactionRunThenRestartsTheAgent) {
  // Makes the running turn a compaction run, which a message waits for inside send_message instead
  // of joining the queue.
  fx_->started_to_compact = true;
  // Read now, since put_in_slot leaves piped_ without its child.
  const auto pid = static_cast<uint32_t>(piped_.agent.child->pid());
  put_in_slot();
  std::optional<SendAnswer<SendOutcome>> outcome;
  const auto begun = std::chrono::steady_clock::now();
  std::thread sender([&] { outcome = run(send_message(request_for("after compaction"))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_FALSE(outcome.has_value());
  // Ending the turn under its lock is what lets the blocked sender go on.
  run([](TurnCell turn) -> boost::asio::awaitable<void> {
    auto guard = co_await turn->lock.lock();
    turn->state.running = false;
  }(turn_));
  sender.join();
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::seconds(1));
  // The compaction run is closed to make way for a normal run.
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(testing::all_gone({pid}));
}

}  // namespace
}  // namespace nolm::engine
