// A session's slot under agents that die, stop reading or are replaced:
// every message ends delivered, queued or logged with its error, `seq`
// never repeats, a deleted session stays deleted, and stopping is bounded.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <set>
#include <thread>

#include "engine/agent_exit.h"
#include "engine/harness_switch.h"
#include "engine/interrupt.h"
#include "engine/permission_answers.h"
#include "engine/send_message.h"
#include "engine/stop_delete.h"
#include "fake_claude_support.h"
#include "harness/claude_code/permissions.h"
#include "session_actions/turn_commands.h"
#include "slots_support.h"
#include "store/session_queries.h"

namespace nolm::engine {
namespace {

using testing::run;
using namespace std::chrono_literals;

class SessionSlotsTest : public testing::SlotsTest {};

TEST_F(SessionSlotsTest, QueuedMessagesOfAKilledAgentAreLoggedWhenASendTakesTheSlotFirst) {
  new_idle_session("s");
  ASSERT_TRUE(run(send_message(request_for("s", "hang"))));
  ASSERT_TRUE(eventually([&] { return shown_text("working"); }));
  ASSERT_TRUE(std::get<Sent>(run(send_message(request_for("s", "one"))).value()).queued);
  ASSERT_TRUE(std::get<Sent>(run(send_message(request_for("s", "two"))).value()).queued);
  const int pid = live_pid("s");

  // The send waits for the slot before the killed agent's reader reaches
  // the end of its output.
  auto hold = hold_slot("s");
  auto sent = testing::in_background(send_message(request_for("s", "three")));
  std::this_thread::sleep_for(200ms);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return testing::is_zombie(pid); }));
  hold.release();
  ASSERT_TRUE(sent.wait());
  ASSERT_TRUE(sent.result) << sent.result.error();

  EXPECT_TRUE(eventually([&] { return shown_text("echo: three"); }));
  EXPECT_TRUE(eventually([&] { return unsent_count("s") == 2; }));
  EXPECT_EQ(user_texts("s"), (std::vector<std::string>{"first", "hang", "one", "two", "three"}));
  // The killed turn's end was shown, and the queue was shown empty (both
  // after the unsent errors were logged).
  EXPECT_TRUE(eventually([&] {
    // Most events have no stop reason: [] on a const json that lacks the
    // key reads past its map.
    return std::ranges::any_of(emitted("agent_event"), [](const nlohmann::json& shown) {
      const auto& payload = shown["payload"];
      return payload.contains("stopReason") && payload["stopReason"] == "process_exited";
    });
  }));
  EXPECT_TRUE(eventually([&] { return emitted("queue_changed").back()["queued"].empty(); }));
  expect_seq_strictly_increasing("s");
}

// Each way of ending the agent on purpose logs what waited in its queue.
TEST_F(SessionSlotsTest, EndingTheAgentOnPurposeLogsItsQueuedMessages) {
  struct Case {
    const char* id;
    std::function<void(SessionSlotsTest&, const std::string&)> end;
  };
  const std::vector<Case> cases = {
      {"stop",
       [](SessionSlotsTest&, const std::string& id) { ASSERT_TRUE(run(stop_session(id))); }},
      {"effort",
       [](SessionSlotsTest& t, const std::string& id) {
         // An idle agent restarts for a new effort; the fake's "hang" never
         // ends its turn, so the turn is ended by hand with the message
         // still queued.
         t.with_turn(id, [](TurnState& state) { state.running = false; });
         auto lower = t.request_for(id, "lower");
         lower.effort = records::Effort::Low;
         auto sent = run(send_message(std::move(lower)));
         ASSERT_TRUE(sent) << sent.error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string id = c.id;
    new_idle_session(id);
    ASSERT_TRUE(run(send_message(request_for(id, "hang"))));
    ASSERT_TRUE(eventually([&] { return shown_text(id, "working"); }));
    ASSERT_TRUE(std::get<Sent>(run(send_message(request_for(id, "waiting"))).value()).queued);
    c.end(*this, id);
    EXPECT_TRUE(eventually([&] { return unsent_count(id) == 1; }));
    EXPECT_EQ(std::ranges::count(user_texts(id), "waiting"), 1);
    expect_seq_strictly_increasing(id);
  }
}

TEST_F(SessionSlotsTest, AMessageWhoseFlushFailsIsLoggedOnce) {
  new_idle_session("s");
  // The fake closes its input, ends the turn and exits: the flush of the
  // queued message fails and shows why; the agent's exit has nothing more
  // of it to tell.
  ASSERT_TRUE(run(send_message(request_for("s", "finish-exit"))));
  ASSERT_TRUE(std::get<Sent>(run(send_message(request_for("s", "B"))).value()).queued);
  ASSERT_TRUE(eventually([&] { return unsent_count("s") >= 1 && !live_agent_running("s"); }));
  std::this_thread::sleep_for(300ms);
  auto texts = user_texts("s");
  EXPECT_EQ(std::ranges::count(texts, "B"), 1);
  EXPECT_EQ(unsent_count("s"), 1u);
  expect_seq_strictly_increasing("s");
}

TEST_F(SessionSlotsTest, SeqNeverRepeatsWhileTheOldReaderStillDrainsItsPipe) {
  new_idle_session("s");
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(run(send_message(request_for("s", "flood 20000"))));
    ASSERT_TRUE(eventually([&] { return shown_text("flood 200"); }));
    const int pid = live_pid("s");
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !shared::process_alive(static_cast<uint32_t>(pid)); }));
    const std::string after = "after " + std::to_string(round);
    ASSERT_TRUE(run(send_message(request_for("s", after))));
    ASSERT_TRUE(eventually([&] { return shown_text("echo: " + after); }));
  }
  std::this_thread::sleep_for(500ms);  // the killed agents' readers may still be writing
  expect_seq_strictly_increasing("s");
}

TEST_F(SessionSlotsTest, ANewSessionAndASendAtOnceShareOneAgent) {
  auto request = request_for("s", "slow 200");
  request.is_new_session = true;
  auto created = testing::in_background(send_message(std::move(request)));
  // The second send comes once the index holds the session, before its
  // agent is in the slot.
  ASSERT_TRUE(eventually(
      [&] {
        auto found = run(store::find_session("s"));
        return found && *found;
      },
      10s));
  auto second = run(send_message(request_for("s", "second")));
  ASSERT_TRUE(created.wait());
  ASSERT_TRUE(created.result) << created.result.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(eventually([&] { return shown_text("echo: second"); }));
  EXPECT_EQ(starts(), (std::vector<std::string>{"s"}));
  expect_seq_strictly_increasing("s");
}

TEST_F(SessionSlotsTest, ADeletedSessionStaysDeleted) {
  // The killed agent's reader still drains its pipe after the delete.
  new_idle_session("s");
  ASSERT_TRUE(run(send_message(request_for("s", "flood 20000"))));
  ASSERT_TRUE(eventually([&] { return shown_text("flood 100"); }));
  const int pid = live_pid("s");
  auto deleted = run(delete_session("s", false, sink()));
  ASSERT_TRUE(deleted) << deleted.error();
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(std::filesystem::exists(log_of("s")))
      << nolm::testing::read_file(log_of("s")).substr(0, 600);
  EXPECT_FALSE(shared::process_alive(static_cast<uint32_t>(pid)) && !testing::is_zombie(pid));

  // A send that waited for the slot during the delete is refused.
  new_idle_session("t");
  auto hold = hold_slot("t");
  auto deleting = testing::in_background(delete_session("t", false, sink()));
  std::this_thread::sleep_for(100ms);
  auto sent = testing::in_background(send_message(request_for("t", "late")));
  std::this_thread::sleep_for(100ms);
  hold.release();
  ASSERT_TRUE(deleting.wait());
  ASSERT_TRUE(deleting.result) << deleting.result.error();
  ASSERT_TRUE(sent.wait());
  EXPECT_FALSE(sent.result);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(run(has_live_agent("t")));
  EXPECT_FALSE(std::filesystem::exists(log_of("t")));
  EXPECT_FALSE(*run(store::find_session("t")));
  EXPECT_TRUE(testing::session_processes("t", home()).empty());
  // The id can be used again for a new session.
  new_idle_session("t");
}

// Stop and interrupt each end an agent that stopped reading while a 10 MB
// message is being written to it.
TEST_F(SessionSlotsTest, AnAgentThatStopsReadingIsStoppedInBoundedTime) {
  struct Case {
    const char* id;
    std::function<Result<>(SessionSlotsTest&, const std::string&)> end;
  };
  const std::vector<Case> cases = {
      {"stop", [](SessionSlotsTest&, const std::string& id) { return run(stop_session(id)); }},
      {"interrupt", [](SessionSlotsTest& t,
                       const std::string& id) { return run(interrupt_session(id, t.sink(), 5s)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string id = c.id;
    new_idle_session(id);
    ASSERT_TRUE(run(send_message(request_for(id, "deaf"))));
    ASSERT_TRUE(eventually([&] { return shown_text(id, "deaf now") && turn_idle(id); }));
    const int pid = live_pid(id);
    auto big = testing::in_background(send_message(request_for(id, std::string(10 << 20, 'x'))));
    std::this_thread::sleep_for(500ms);  // time for the write to fill the deaf agent's pipe
    const auto began = std::chrono::steady_clock::now();
    // Killing it ended what was asked: the answer says so.
    auto ended = c.end(*this, id);
    EXPECT_TRUE(ended) << ended.error();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 6s);
    EXPECT_TRUE(eventually([&] { return !shared::process_alive(static_cast<uint32_t>(pid)); }, 5s));
    ASSERT_TRUE(big.wait());
    // The big message did not reach the agent: its send says so, and the
    // log holds its error.
    EXPECT_FALSE(big.result);
    EXPECT_TRUE(eventually([&] { return unsent_count(id) == 1; }));
  }
}

TEST_F(SessionSlotsTest, AFailedDeliveryIsLoggedWithItsError) {
  add_entry("p");
  auto piped = testing::piped_agent("p", testing::LinkKind::Claude);
  run(close_agent_writer(piped.writer()));
  TurnMessage message;
  message.text = "lost";
  auto began = run(begin_agent_turn(piped.agent, message, sink()));
  ASSERT_FALSE(began);
  auto log = logged("p");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(testing::payload_type(log[0]), "user_message");
  EXPECT_EQ(testing::payload_type(log[1]), "error");
  EXPECT_EQ(std::get<records::Error>(log[1].payload).message,
            "This message could not be sent: Bad file descriptor (os error 9)");
}

TEST_F(SessionSlotsTest, APromptStillGoingOutWhenTheAgentsEndIsHandledEndsItsTurnOnce) {
  add_entry("p");
  auto piped = testing::piped_agent("p", testing::LinkKind::Claude);
  auto next_seq = piped.agent.next_seq;
  auto turn = piped.agent.turn;
  auto queue = piped.agent.queue;
  // More than the pipes through cat hold: the write waits until the test
  // reads cat's output, and the agent's end is handled meanwhile.
  TurnMessage message;
  message.text = std::string(2 << 20, 'x');
  auto began = testing::in_background(begin_agent_turn(piped.agent, message, sink()));
  ASSERT_TRUE(eventually([&] { return logged("p").size() == 1; }));
  run(handle_agent_exit(HarnessKind::Kind::ClaudeCode, "p", next_seq, turn, queue,
                        stopped_reason(HarnessKind::Kind::ClaudeCode), sink()));
  ASSERT_FALSE(began.done->load());
  auto line = run(piped.output.read_line());
  ASSERT_TRUE(line && *line);
  ASSERT_TRUE(began.wait());

  // The prompt went out, so the send stands and the turn ends failed, as
  // when the agent ends just after the turn began: shown once, not logged.
  ASSERT_TRUE(began.result) << began.result.error();
  auto log = logged("p");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(testing::payload_type(log[0]), "user_message");
  std::vector<nlohmann::json> ends;
  for (const auto& shown : emitted("agent_event")) {
    if (shown["payload"]["type"] == "turn_completed") ends.push_back(shown["payload"]);
  }
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["status"], "error");
  EXPECT_EQ(ends[0]["stopReason"], "process_exited");
  EXPECT_EQ(ends[0]["finalText"], "Claude Code stopped before the turn finished");
  EXPECT_EQ(unsent_count("p"), 0u);
  EXPECT_EQ(emitted("session_status").back()["status"], "completed");
  auto guard = run(turn->lock.lock());
  EXPECT_FALSE(turn->state.running);
  EXPECT_EQ(turn->state.status, SessionStatus::Completed);
}

// The message's own failure reaches its sender, who is not told
// "Delivered."; the message is not left queued for an agent that cannot
// take it.
TEST_F(SessionSlotsTest, AnEnqueueWhoseFlushFailsAnswersTheFailure) {
  add_entry("p");
  auto piped = testing::piped_agent("p", testing::LinkKind::Claude);
  run(close_agent_writer(piped.writer()));
  {
    auto guard = run(piped.agent.turn->lock.lock());
    piped.agent.turn->state.running = true;
    piped.agent.turn->state.open_tool_calls = 1;
  }
  TurnMessage message;
  message.text = "meanwhile";
  auto flushed = run(enqueue_and_flush(piped.agent, message, sink()));
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error(), "Bad file descriptor (os error 9)");
  EXPECT_TRUE(piped.agent.queue->items.empty());
}

TEST_F(SessionSlotsTest, AnAnswerThatCannotBeWrittenLeavesTheRequestPending) {
  add_entry("p");
  auto piped = testing::piped_agent("p", testing::LinkKind::Claude);
  claude_code::PendingPermission pending;
  pending.tool_use_id = "tool-1";
  claude_code::PendingOption once;
  once.option.id = "once";
  once.option.label = "Allow once";
  once.option.behavior = records::PermissionBehavior::Allow;
  pending.options.emplace("once", once);
  piped.agent.pending->insert("req-1", pending);
  piped.agent.pending->insert("ask-1", pending);
  auto cells = piped.agent.pending;
  run(close_agent_writer(piped.writer()));
  put_in_slot("p", std::move(piped.agent));
  EXPECT_FALSE(run(respond_permission("p", "req-1", "once", sink())));
  EXPECT_FALSE(run(answer_questions("p", "ask-1", {{"q", "a"}}, sink())));
  std::lock_guard guard(cells->mutex);
  EXPECT_TRUE(cells->entries.contains("req-1"));
  EXPECT_TRUE(cells->entries.contains("ask-1"));
}

// The answer goes out and its card closes with the slot held, so nothing
// else done in the session comes between the two.
TEST_F(SessionSlotsTest, AnAnswerHoldsTheSlotUntilItsCardCloses) {
  add_entry("p");
  auto piped = testing::piped_agent("p", testing::LinkKind::Claude);
  claude_code::PendingPermission pending;
  pending.tool_use_id = "tool-1";
  pending.tool_name = "Write";
  // The allowing answer carries the tool's input back: more than the pipes
  // through cat hold, so its write waits until the test reads it.
  pending.input = {{"content", std::string(2 << 20, 'x')}};
  claude_code::PendingOption once;
  once.option.id = "once";
  once.option.label = "Allow once";
  once.option.behavior = records::PermissionBehavior::Allow;
  pending.options.emplace("once", once);
  piped.agent.pending->insert("req-1", pending);
  auto cells = piped.agent.pending;
  put_in_slot("p", std::move(piped.agent));
  auto slot = run(live_slot("p"));

  auto answered = testing::in_background(respond_permission("p", "req-1", "once", sink()));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(cells->mutex);
    return !cells->entries.contains("req-1");
  }));
  EXPECT_FALSE(slot->lock.try_lock()) << "the slot was let go before the answer was sent";
  auto line = run(piped.output.read_line());
  ASSERT_TRUE(line && *line);
  EXPECT_NE((**line).find("\"req-1\""), std::string::npos);
  ASSERT_TRUE(answered.wait());
  ASSERT_TRUE(answered.result) << answered.result.error();
  EXPECT_EQ(emitted("agent_event").back()["payload"]["type"], "permission_decided");
  EXPECT_TRUE(slot->lock.try_lock());
}

// Taking back a queued message holds the slot until the message is out of
// the queue: here the queue is held by the test, and the slot stays taken
// meanwhile.
TEST_F(SessionSlotsTest, TakingBackAQueuedMessageHoldsTheSlotToTheEnd) {
  add_entry("q");
  auto piped = testing::piped_agent("q", testing::LinkKind::Claude);
  TurnMessage typed;
  typed.text = "typed";
  run(enqueue_message(piped.agent, typed, sink()));
  auto queue = piped.agent.queue;
  put_in_slot("q", std::move(piped.agent));
  auto slot = run(live_slot("q"));

  auto queue_guard = queue->lock.try_lock();
  ASSERT_TRUE(queue_guard);
  auto taken = testing::in_background(
      [](events::EventSink& sink) -> asio::awaitable<Result<std::optional<QueuedMessage>>> {
        co_return co_await session_actions::cancel_queued("q", sink);
      }(sink()));
  EXPECT_TRUE(eventually([&] { return !slot->lock.try_lock(); }, 10s))
      << "the slot was let go before the message was taken back";
  EXPECT_EQ(queue->items.size(), 1u);
  queue_guard->unlock();
  ASSERT_TRUE(taken.wait());
  ASSERT_TRUE(taken.result && *taken.result);
  EXPECT_EQ((*taken.result)->text, "typed");
  EXPECT_TRUE(queue->items.empty());
  EXPECT_TRUE(eventually([&] { return slot->lock.try_lock().has_value(); }));
}

TEST_F(SessionSlotsTest, AnAgentThatExitsOnItsOwnLeavesNoZombieAndStaysUntilTheNextMessage) {
  new_idle_session("s");
  const int pid = live_pid("s");
  ASSERT_TRUE(run(send_message(request_for("s", "exit"))));
  // No further send: the process is reaped, the ended agent stays in its slot.
  EXPECT_TRUE(eventually([&] {
    return !shared::process_alive(static_cast<uint32_t>(pid)) && !testing::is_zombie(pid);
  }));
  EXPECT_EQ(live_pid("s"), pid);
  // The next message finds it ended and starts another.
  ASSERT_TRUE(run(send_message(request_for("s", "back"))));
  EXPECT_TRUE(eventually([&] { return shown_text("echo: back"); }));
  EXPECT_NE(live_pid("s"), pid);
}

}  // namespace
}  // namespace nolm::engine

namespace nolm::engine {
namespace {

// Sends that meet a turn's start or its queue's hand-on: every prompt is a
// turn of its own on Claude Code (a flushed batch is several at once), so
// walking the log there is never an end beyond the messages sent.
TEST_F(SessionSlotsTest, SendsAtOnceEndOneTurnEach) {
  new_idle_session("s");
  ASSERT_TRUE(eventually([&] { return turn_idle("s"); }));
  for (int round = 0; round < 15; ++round) {
    std::vector<testing::Background<SendAnswer<SendOutcome>>> sends;
    const std::string tag = std::to_string(round);
    sends.push_back(testing::in_background(send_message(request_for("s", "slow 30 a" + tag))));
    sends.push_back(testing::in_background(send_message(request_for("s", "b" + tag))));
    sends.push_back(testing::in_background(send_message(request_for("s", "c" + tag))));
    for (auto& send : sends) {
      ASSERT_TRUE(send.wait());
      ASSERT_TRUE(send.result) << send.result.error();
    }
    // A flushed batch's state is ended by its first end, so idle alone does
    // not say the batch's last end is logged: wait for as many ends as turns.
    auto caught_up = [&] {
      size_t messages = 0;
      size_t ends = 0;
      for (const auto& event : logged("s")) {
        messages += std::holds_alternative<records::UserMessage>(event.payload);
        ends += std::holds_alternative<records::TurnCompleted>(event.payload);
      }
      return ends >= messages;
    };
    ASSERT_TRUE(eventually(
        [&] {
          return turn_idle("s") && shown_text("echo: slow 30 a" + tag) &&
                 shown_text("echo: b" + tag) && shown_text("echo: c" + tag) && caught_up();
        },
        std::chrono::seconds(20)))
        << "round " << round;
  }
  size_t owed = 0;
  size_t line = 0;
  for (const auto& event : logged("s")) {
    ++line;
    if (std::holds_alternative<records::UserMessage>(event.payload)) {
      ++owed;
    } else if (std::holds_alternative<records::TurnCompleted>(event.payload)) {
      EXPECT_GT(owed, 0u) << "line " << line << ": an end beyond the messages sent";
      if (owed > 0) --owed;
    }
  }
  EXPECT_EQ(owed, 0u) << "messages whose turn never ended";
}

}  // namespace
}  // namespace nolm::engine
