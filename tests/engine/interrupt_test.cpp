/*
 * Interrupts turns held in a session's slot and checks both halves of the job: the request sent in
 * the agent's own protocol, and the watchdog that ends the turn itself if that same turn is still
 * running after a delay. The messages "hang", "hi" and "slow N" make the fake agent run on,
 * finish, or finish after N milliseconds. Results are read from the session log, the emitted
 * events and the recorded pushes. Tests that need no full wait pass a shorter delay to
 * interrupt_session.
 */
#include "engine/interrupt.h"

#include <gtest/gtest.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "fake_claude_support.h"
#include "push/push_event.h"

namespace nolm::engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeClaudeTest;
using testing::run;

class InterruptTest : public FakeClaudeTest {
 protected:
  // A fake whose turn never ends, in the session's slot.
  uint32_t hanging(const std::string& id) {
    auto agent = started(id);
    // Read now, because the agent is moved into the slot before the function returns.
    const auto pid = static_cast<uint32_t>(agent.child->pid());
    TurnMessage message;
    message.text = "hang";
    // EXPECT and not ASSERT, as a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(run(begin_agent_turn(agent, message, sink())));
    // Waiting for both events fixes the log's state, so that callers can count on an end of turn
    // being the third entry.
    EXPECT_TRUE(eventually([&] { return logged(id).size() >= 2; }));  // message, "working"
    put_in_slot(id, std::move(agent));
    return pid;
  }
  bool turn_running(const std::string& id) { return run(is_turn_running(id)); }
  std::vector<std::string> logged_types(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& event : logged(id)) out.push_back(testing::payload_type(event));
    return out;
  }
};

TEST_F(InterruptTest, AClaudeCodeTurnThatDoesNotStopIsAbortedAfterFiveSeconds) {
  const auto pid = hanging("s1");
  // Taken before the request, so the time measured can't come out shorter than the watchdog's own
  // wait.
  const auto started_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(interrupt_session("s1", sink())));
  ASSERT_TRUE(eventually([&] { return !control_lines().empty(); }));
  EXPECT_EQ(nlohmann::json::parse(control_lines()[0])["request"],
            (nlohmann::json{{"subtype", "interrupt"}}));
  // The request alone does not end the turn, which here is left to the watchdog.
  EXPECT_TRUE(turn_running("s1"));

  // Leaves three seconds of slack beyond the five-second delay.
  ASSERT_TRUE(testing::eventually([&] { return !turn_running("s1"); }, 8s));
  EXPECT_GE(std::chrono::steady_clock::now() - started_at, 5s);
  // A wait of its own, as the turn may stop counting as running before its end can be read from
  // the log.
  ASSERT_TRUE(eventually([&] { return logged("s1").size() == 3; }));
  auto log = logged("s1");
  const auto& ended = log.back();
  EXPECT_EQ(ended.seq, log[1].seq + 1);
  auto payload = nlohmann::json::parse(records::write_agent_event_payload(ended.payload));
  EXPECT_EQ(payload["type"], "turn_completed");
  EXPECT_EQ(payload["status"], "error");
  EXPECT_EQ(payload["stopReason"], "aborted");
  EXPECT_FALSE(ended.turn_id);
  auto statuses = emitted("session_status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["status"], "completed");
  // The agent itself keeps running.
  EXPECT_TRUE(shared::process_alive(pid));
  EXPECT_TRUE(run(has_live_agent("s1")));
  run(close_session_agent("s1"));
}

TEST_F(InterruptTest, AnEndedOrNewTurnIsLeftAlone) {
  hanging("s1");
  ASSERT_TRUE(run(interrupt_session("s1", sink(), 300ms)));
  // A new message starts another turn before the watchdog looks.
  {
    // The slot is locked while its agent is used, and the block lets go of it before the checks
    // below ask about the same session.
    auto slot = run(live_slot("s1"));
    auto guard = run(slot->lock.lock());
    TurnMessage message;
    message.text = "hang";
    ASSERT_TRUE(run(begin_agent_turn(*slot->agent, message, sink())));
  }
  // Twice the 300 ms delay, so the watchdog has looked by now and must have left the second turn
  // alone.
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(turn_running("s1"));
  for (const auto& type : logged_types("s1")) EXPECT_NE(type, "turn_completed");
  run(close_session_agent("s1"));

  // An idle agent gets the request and nothing more.
  auto idle = started("s2");
  TurnMessage message;
  message.text = "hi";
  ASSERT_TRUE(run(begin_agent_turn(idle, message, sink())));
  // Message, "working" and end: the turn is over before the interrupt, and the count must still be
  // 3 afterwards.
  ASSERT_TRUE(eventually([&] { return logged("s2").size() == 3; }));
  put_in_slot("s2", std::move(idle));
  ASSERT_TRUE(run(interrupt_session("s2", sink(), 100ms)));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(logged("s2").size(), 3u);
  run(close_session_agent("s2"));

  EXPECT_EQ(run(interrupt_session("s2", sink())).error(), "no running session s2");
}

// The watchdog looks just as the turn ends on its own, a little before or
// after, round after round: each turn ends once, in the log and in its
// follow-ups (the push of its end), whichever end wins.
TEST_F(InterruptTest, AnInterruptTimedAtTheTurnsOwnEndEndsTheTurnOnce) {
  auto agent = started("race");
  put_in_slot("race", std::move(agent));
  // The list of pushes can hold entries from before this test, so the checks use the difference
  // from pushed_before.
  auto pushes = [] {
    size_t n = 0;
    for (const auto& push : push::pushed_events_for_tests()) {
      n += push.session_id == "race" && push.payload_type == "turn_completed";
    }
    return n;
  };
  const size_t pushed_before = pushes();
  constexpr int kRounds = 50;
  int aborted = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Turns last 30, 40, 50 or 60 ms, and the watchdog looks between 12 ms before and 12 ms after
    // their end, in steps of 3. Round 7 gives a turn of 60 ms and a watchdog at 60 - 12 + 21 = 69
    // ms. As 4 and 9 share no factor, 36 rounds cover every pairing.
    const auto turn = std::chrono::milliseconds(30 + round % 4 * 10);
    // From a little before the fake's own end to a little after it.
    const auto watchdog = turn - 12ms + std::chrono::milliseconds(round % 9 * 3);
    {
      auto slot = run(live_slot("race"));
      auto guard = run(slot->lock.lock());
      TurnMessage message;
      message.text = "slow " + std::to_string(turn.count());
      ASSERT_TRUE(run(begin_agent_turn(*slot->agent, message, sink())));
    }
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(interrupt_session("race", sink(), watchdog)));
    ASSERT_TRUE(eventually([&] { return !turn_running("race"); }));
    // The watchdog has looked, and the fake has answered, before the next
    // round: either end may come last.
    std::this_thread::sleep_until(asked + std::max(turn, watchdog) + 60ms);
    // The log must have caught up with this round's message before the next one starts.
    ASSERT_TRUE(eventually([&] {
      size_t users = 0;
      for (const auto& type : logged_types("race")) users += type == "user_message";
      return users == static_cast<size_t>(round + 1);
    }));
  }
  // Waits for at least the expected number, so that a surplus push ends the wait too and is caught
  // by the exact comparison below.
  ASSERT_TRUE(eventually([&] { return pushes() - pushed_before >= kRounds; }));
  // Every message is followed by exactly one end before the next one.
  size_t ends = 0;
  // A turn's ends are checked when the next message appears. The last turn has no next message, so
  // it is checked after the loop.
  int turns = 0;
  for (const auto& event : logged("race")) {
    const auto type = testing::payload_type(event);
    if (type == "user_message") {
      if (turns > 0) {
        EXPECT_EQ(ends, 1u) << "turn " << turns;
      }
      ++turns;
      ends = 0;
    } else if (type == "turn_completed") {
      ++ends;
      const auto* done = std::get_if<records::TurnCompleted>(&event.payload);
      // Counted for the printed summary alone: which end wins depends on timing, so no share is
      // expected.
      aborted += done && done->stop_reason == "aborted";
    }
  }
  EXPECT_EQ(ends, 1u) << "the last turn";
  if (HasFailure()) {
    for (const auto& event : logged("race")) {
      std::cout << event.seq << " "
                << records::write_agent_event_payload(event.payload).substr(0, 160) << "\n";
    }
  }
  EXPECT_EQ(turns, kRounds);
  EXPECT_EQ(pushes() - pushed_before, static_cast<size_t>(kRounds));
  std::cout << aborted << " of " << kRounds << " turns were ended by the watchdog\n";
  run(close_session_agent("race"));
}

TEST_F(InterruptTest, OtherHarnessesInTheirOwnProtocols) {
  const std::pair<testing::LinkKind, const char*> cancels[] = {
      {testing::LinkKind::Fx, "fx-p1"}, {testing::LinkKind::OpenCode, "oc-p1"}};
  for (const auto& [kind, agent_session] : cancels) {
    auto piped = testing::piped_agent("p1", kind);
    put_in_slot("p1", std::move(piped.agent));
    ASSERT_TRUE(run(interrupt_session("p1", sink())));
    // Takes the agent back out of the slot so that what was written to its pipe can be read, and
    // frees "p1" for the next kind in the loop.
    piped.agent = std::move(*run(take_agent("p1")));
    auto lines = piped.lines_written();
    ASSERT_EQ(lines.size(), 1u);
    // The message has no "id", which makes it a JSON-RPC notification: no reply is due.
    EXPECT_EQ(lines[0], (nlohmann::json{{"jsonrpc", "2.0"},
                                        {"method", "session/cancel"},
                                        {"params", {{"sessionId", agent_session}}}}));
    run(close_agent(std::move(piped.agent)));
  }
  // Codex without a reported turn id: nothing to send, and no error.
  put_in_slot("c1", new_running_agent(HarnessKind::Kind::Codex, "c1", CodexLink{}, 0));
  EXPECT_TRUE(run(interrupt_session("c1", sink())));
  // A pi agent with an empty link reports an error, where Codex without a turn id succeeds.
  put_in_slot("pi1", new_running_agent(HarnessKind::Kind::Pi, "pi1", PiLink{}, 0));
  EXPECT_EQ(run(interrupt_session("pi1", sink())).error(), "that pi session is no longer running");
}

}  // namespace
}  // namespace nolm::engine
