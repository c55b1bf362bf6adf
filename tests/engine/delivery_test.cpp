#include "engine/message_delivery.h"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bots/session_notes.h"
#include "engine/agent_events.h"
#include "engine/agent_exit.h"
#include "engine/queue_copy.h"
#include "engine_support.h"
#include "store/data_dir.h"

namespace nolm::engine {
namespace {

using testing::LinkKind;
using testing::run;

TurnMessage text_message(std::string text) {
  TurnMessage message;
  message.text = std::move(text);
  return message;
}

// An id no other test of this program uses, and only its own events looked
// at: an agent another test left ending may still emit while this one runs.
constexpr const char* kId = "delivery-s1";

class DeliveryTest : public testing::EngineTest {
 protected:
  std::vector<nlohmann::json> own(std::string_view name) const {
    std::vector<nlohmann::json> out;
    for (auto& e : emitted(name))
      if (e.value("sessionId", "") == kId) out.push_back(std::move(e));
    return out;
  }
  std::vector<std::string> logged_types(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : logged(id)) out.push_back(testing::payload_type(e));
    return out;
  }
};

TEST_F(DeliveryTest, QueueOnlyWhileATurnRuns) {
  auto piped = testing::piped_agent(kId, LinkKind::Claude);
  auto& agent = piped.agent;
  EXPECT_FALSE(run(queue_if_turn_running(agent, text_message("a"), sink())));
  EXPECT_TRUE(agent.queue->items.empty());
  EXPECT_TRUE(own("queue_changed").empty());

  agent.turn->state.running = true;
  bots::mark_kickoff(kId, "kick");
  auto queued = run(queue_if_turn_running(agent, text_message("a"), sink()));
  ASSERT_TRUE(queued);
  EXPECT_EQ(agent.queue->items.back().id, queued->id);
  auto hidden = run(queue_if_turn_running(agent, text_message("kick"), sink()));
  ASSERT_TRUE(hidden);
  EXPECT_TRUE(hidden->hidden);

  auto changes = own("queue_changed");
  ASSERT_EQ(changes.size(), 2u);
  ASSERT_EQ(changes[1]["queued"].size(), 1u);  // the kickoff is not shown
  const auto& shown = changes[1]["queued"][0];
  EXPECT_TRUE(shown["from"].is_null());
  EXPECT_FALSE(shown.contains("hidden"));
  EXPECT_FALSE(shown.contains("sent_from"));
  EXPECT_EQ(json::to_string(*hidden).find("\"hidden\":true") != std::string::npos, true);
}

TEST_F(DeliveryTest, TakeBackRemovesTheLastVisibleMessage) {
  auto piped = testing::piped_agent(kId, LinkKind::Claude);
  auto& agent = piped.agent;
  auto a = run(enqueue_message(agent, text_message("A"), sink()));
  auto b = run(enqueue_message(agent, text_message("B"), sink()));
  TurnMessage from_other = text_message("C");
  from_other.from = records::MessageSender{.session_id = "other", .title = "Other"};
  run(enqueue_message(agent, from_other, sink()));
  auto taken = run(take_back_last_visible(agent, sink()));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->text, "B");
  ASSERT_EQ(agent.queue->items.size(), 2u);
  EXPECT_EQ(agent.queue->items[0].text, "A");
  EXPECT_EQ(agent.queue->items[1].text, "C");
  auto last = own("queue_changed").back();
  ASSERT_EQ(last["queued"].size(), 1u);
  EXPECT_EQ(last["queued"][0]["text"], "A");
  (void)a;
  (void)b;
}

TEST_F(DeliveryTest, AQueueOfHiddenAndSentMessagesShowsNothingAndGivesNothingBack) {
  auto piped = testing::piped_agent(kId, LinkKind::Claude);
  auto& agent = piped.agent;
  bots::mark_kickoff(kId, "kick");
  run(enqueue_message(agent, text_message("kick"), sink()));
  TurnMessage from_other = text_message("C");
  from_other.from = records::MessageSender{.session_id = "other", .title = "Other"};
  run(enqueue_message(agent, from_other, sink()));
  const size_t shown = own("queue_changed").size();
  EXPECT_TRUE(own("queue_changed").back()["queued"].empty());
  EXPECT_FALSE(run(take_back_last_visible(agent, sink())));
  EXPECT_EQ(agent.queue->items.size(), 2u);
  EXPECT_EQ(own("queue_changed").size(), shown) << "nothing taken, nothing emitted";
}

// The messages the copy on disk holds for the session, by text.
std::vector<std::string> copied_texts(const std::filesystem::path& home, const std::string& id) {
  std::vector<std::string> out;
  const auto file = home / "queued" / (id + ".json");
  if (!std::filesystem::exists(file)) return out;
  auto read = json::from_str<std::vector<QueuedMessage>>(nolm::testing::read_file(file));
  EXPECT_TRUE(read) << nolm::testing::read_file(file);
  for (const auto& message : read.value_or(std::vector<QueuedMessage>{}))
    out.push_back(message.text);
  return out;
}

// The copy on disk holds what waits and is not in the log: a message goes
// into it before the sender hears it is queued, and leaves it when the user
// takes it back or its user_message is logged, sent or not.
TEST_F(DeliveryTest, TheCopyOnDiskHoldsWhatWaitsAndIsNotLogged) {
  using Texts = std::vector<std::string>;
  auto piped = testing::piped_agent(kId, LinkKind::Claude);
  auto& agent = piped.agent;
  run(enqueue_message(agent, text_message("A"), sink()));
  run(enqueue_message(agent, text_message("B"), sink()));
  TurnMessage from_other = text_message("C");
  from_other.from = records::MessageSender{.session_id = "other", .title = "Other"};
  run(enqueue_message(agent, from_other, sink()));
  EXPECT_EQ(copied_texts(home(), kId), (Texts{"A", "B", "C"}));
  run(take_back_last_visible(agent, sink()));
  EXPECT_EQ(copied_texts(home(), kId), (Texts{"A", "C"}));

  run(close_agent_writer(piped.writer()));  // every send fails, each logged
  run(flush_queued_messages(agent, sink()));
  EXPECT_TRUE(agent.queue->items.empty());
  EXPECT_EQ(copied_texts(home(), kId), Texts{});
  EXPECT_FALSE(std::filesystem::exists(home() / "queued" / (std::string(kId) + ".json")));

  // Sent at once: never copied.
  auto sent = testing::piped_agent("delivery-s2", LinkKind::Claude);
  run(enqueue_message(sent.agent, text_message("D"), sink()));
  run(flush_queued_messages(sent.agent, sink()));
  EXPECT_EQ(copied_texts(home(), "delivery-s2"), Texts{});
  // Dropped at the agent's exit: logged, so gone from the copy.
  auto ended = testing::piped_agent("delivery-s3", LinkKind::Claude);
  run(enqueue_message(ended.agent, text_message("E"), sink()));
  run(fail_queued_messages(ended.agent.harness, "delivery-s3", ended.agent.queue,
                           ended.agent.next_seq, sink()));
  EXPECT_EQ(copied_texts(home(), "delivery-s3"), Texts{});
  EXPECT_EQ(std::get<records::UserMessage>(logged("delivery-s3").at(0).payload).text, "E");
  // …unless its log cannot be written: the next start tells of it then.
  auto unlogged = testing::piped_agent("delivery-s4", LinkKind::Claude);
  run(enqueue_message(unlogged.agent, text_message("F"), sink()));
  std::filesystem::create_directories(log_of("delivery-s4"));
  run(fail_queued_messages(unlogged.agent.harness, "delivery-s4", unlogged.agent.queue,
                           unlogged.agent.next_seq, sink()));
  EXPECT_EQ(copied_texts(home(), "delivery-s4"), Texts{"F"});
}

// What a killed server left queued: the next start logs each message as the
// agent's exit would, and the copy goes.
TEST_F(DeliveryTest, TheStartLogsTheMessagesAKilledServerLeftQueued) {
  add_entry(kId);
  auto piped = testing::piped_agent(kId, LinkKind::Claude);
  run(enqueue_message(piped.agent, text_message("first"), sink()));
  run(enqueue_message(piped.agent, text_message("second"), sink()));
  auto gone = testing::piped_agent("delivery-gone", LinkKind::Claude);
  run(enqueue_message(gone.agent, text_message("of a session no index names"), sink()));
  std::filesystem::create_directories(home() / "queued");
  nolm::testing::write_file(home() / "queued" / "delivery-damaged.json", "[{");
  // The server ends here; nothing of the queue is in the log.
  ASSERT_TRUE(logged(kId).empty());

  run(log_queued_copies_left(sink()));
  const std::string notice =
      "This message could not be sent: the agent exited before this queued message was sent "
      "\u2014 send it again to retry";
  auto log = logged(kId);
  ASSERT_EQ(logged_types(kId),
            (std::vector<std::string>{"user_message", "error", "user_message", "error"}));
  for (size_t i = 0; i < 2; ++i) {
    const auto& user = std::get<records::UserMessage>(log[2 * i].payload);
    EXPECT_EQ(user.text, i == 0 ? "first" : "second");
    EXPECT_TRUE(user.queued);
    EXPECT_EQ(std::get<records::Error>(log[2 * i + 1].payload).message, notice);
    EXPECT_EQ(log[2 * i + 1].seq, log[2 * i].seq + 1);
  }
  EXPECT_FALSE(std::filesystem::exists(home() / "queued" / (std::string(kId) + ".json")));
  EXPECT_FALSE(std::filesystem::exists(home() / "queued" / "delivery-gone.json"));
  EXPECT_TRUE(logged("delivery-gone").empty());
  EXPECT_EQ(nolm::testing::read_file(home() / "queued" / "delivery-damaged.json"), "[{");

  // A second start finds nothing more to say.
  run(log_queued_copies_left(sink()));
  EXPECT_EQ(logged(kId).size(), 4u);
}

TEST_F(DeliveryTest, FirstTurnRecordsTheMessageFirstAndSendsOneLine) {
  auto piped = testing::piped_agent(kId, LinkKind::Claude);
  TurnMessage message = text_message("two\nlines");
  message.sent_from = SentFrom{.device = records::Device::Devaze, .sent_at = "09:05"};
  ASSERT_TRUE(run(begin_agent_turn(piped.agent, message, sink())));
  EXPECT_TRUE(piped.agent.turn->state.running);
  auto statuses = own("session_status");
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0]["status"], "in_progress");
  auto log = logged(kId);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].seq, 0u);
  EXPECT_EQ(std::get<records::UserMessage>(log[0].payload).text, "two\nlines");

  ASSERT_TRUE(run(steer_turn(piped.agent, text_message("more"), sink())));
  auto lines = piped.lines_written();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], nlohmann::json::parse(R"({"type":"user","message":{"role":"user",
      "content":"two\nlines\n\n[sent from Devaze, 09:05]"}})"));
  EXPECT_EQ(lines[1]["message"]["content"], "more");
}

// A message that cannot be sent is shown with its error and leaves the
// queue for good; a later flush has nothing of it to try again.
TEST_F(DeliveryTest, OneTurnFlushDropsEachFailedMessageAfterItsError) {
  auto piped = testing::piped_agent(kId, LinkKind::Claude);
  auto& agent = piped.agent;
  run(enqueue_message(agent, text_message("first"), sink()));
  run(enqueue_message(agent, text_message("second"), sink()));
  run(close_agent_writer(piped.writer()));  // every send now fails

  run(flush_queued_messages(agent, sink()));
  EXPECT_TRUE(agent.queue->items.empty());
  EXPECT_FALSE(agent.turn->state.running);  // nothing was sent
  EXPECT_EQ(logged_types(kId),
            (std::vector<std::string>{"user_message", "error", "user_message", "error"}));
  EXPECT_EQ(std::get<records::Error>(logged(kId)[1].payload).message,
            "This message could not be sent: Bad file descriptor (os error 9)");
  EXPECT_TRUE(own("queue_changed").back()["queued"].empty());
  EXPECT_TRUE(copied_texts(home(), kId).empty());  // a later start tells of neither again

  run(flush_queued_messages(agent, sink()));
  EXPECT_EQ(logged_types(kId).size(), 4u);
}

// The middle one of three fails in its turn start (its picture cannot be
// copied): the others still go, each as its turn, the turn begins once, and
// the failed one leaves its error alone.
TEST_F(DeliveryTest, OneTurnFlushGoesOnPastAMessageThatFails) {
  auto piped = testing::piped_agent(kId, LinkKind::Claude);
  auto& agent = piped.agent;
  const std::filesystem::path picture = home() / "shot.png";
  std::ofstream(picture) << "\x89PNG\r\n";
  std::filesystem::create_directories(home() / "attachments");
  std::ofstream(home() / "attachments" / kId) << "a file where the session's folder goes";
  run(enqueue_message(agent, text_message("a"), sink()));
  TurnMessage with_picture = text_message("b");
  with_picture.attachments = {picture.string()};
  run(enqueue_message(agent, with_picture, sink()));
  run(enqueue_message(agent, text_message("c"), sink()));

  run(flush_queued_messages(agent, sink()));
  EXPECT_TRUE(agent.queue->items.empty());
  EXPECT_EQ(agent.turn->state.turn_changes, 1u);
  auto lines = piped.lines_written();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["message"]["content"], "a");
  EXPECT_EQ(lines[1]["message"]["content"], "c");
  EXPECT_EQ(logged_types(kId), (std::vector<std::string>{"user_message", "error", "user_message"}));
  EXPECT_EQ(std::get<records::Error>(logged(kId)[1].payload).message,
            "This message could not be sent: Not a directory");
}

// A queued message that cannot be sent shows the failure's own message in
// the session and the whole failure in the log line. The data folder is
// where the attachments folder fails: a folder name holding ": " never
// reaches the message.
TEST_F(DeliveryTest, AFailedQueuedMessageShowsItsOwnMessageWhole) {
  struct Case {
    std::string id;
    std::string folder;  // the data folder, under the test's home
    bool blocked;        // else the agent's input is closed
    std::string own;
    std::string cause;
  };
  // A session folder that cannot be made fails with the creation's own
  // error, also under a data folder whose path holds ": ".
  const std::vector<Case> cases = {
      {"delivery-own-caused", "plain", true, "Not a directory", ""},
      {"delivery-own-colon", "a: b", true, "Not a directory", ""},
      {"delivery-own-alone", "closed", false, "Bad file descriptor (os error 9)", ""},
  };
  const std::filesystem::path picture = home() / "shot.png";
  std::ofstream(picture) << "\x89PNG\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::filesystem::path folder = home() / c.folder;
    std::filesystem::create_directories(folder / "attachments");
    std::string own = c.own;
    {
      nolm::testing::ScopedEnv data("NOLM_HOME", folder.c_str());
      store::forget_data_dir_for_tests();
      auto piped = testing::piped_agent(c.id, LinkKind::Claude);
      TurnMessage message = text_message("look");
      if (c.blocked) {
        std::ofstream(folder / "attachments" / c.id) << "a file where the folder goes";
        message.attachments = {picture.string()};
      } else {
        run(close_agent_writer(piped.writer()));
      }
      run(enqueue_message(piped.agent, message, sink()));
      ::testing::internal::CaptureStderr();
      run(flush_queued_messages(piped.agent, sink()));
      const std::string stderr_text = ::testing::internal::GetCapturedStderr();
      EXPECT_NE(stderr_text.find("[queued flush err] " + own + c.cause + "\n"), std::string::npos)
          << stderr_text;
    }
    store::forget_data_dir_for_tests();
    std::vector<std::string> shown;
    for (const auto& e : emitted("agent_event")) {
      if (e.value("sessionId", "") == c.id && e["payload"]["type"] == "error")
        shown.push_back(e["payload"]["message"]);
    }
    EXPECT_EQ(shown, std::vector<std::string>{"This message could not be sent: " + own});
  }
}

TEST_F(DeliveryTest, OneTurnFlushSendsEachMessageAndBeginsTheTurnOnce) {
  auto piped = testing::piped_agent(kId, LinkKind::Claude);
  auto& agent = piped.agent;
  run(enqueue_message(agent, text_message("a"), sink()));
  run(enqueue_message(agent, text_message("b"), sink()));
  run(flush_queued_messages(agent, sink()));
  EXPECT_TRUE(agent.queue->items.empty());
  EXPECT_EQ(agent.turn->state.turn_changes, 1u);
  EXPECT_EQ(own("session_status").size(), 1u);
  for (const auto& e : logged(kId)) EXPECT_TRUE(std::get<records::UserMessage>(e.payload).queued);
  auto lines = piped.lines_written();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["message"]["content"], "b");
}

TEST_F(DeliveryTest, JoinedFlushSendsOnePromptAndEndsTheTurnWhenEmpty) {
  auto piped = testing::piped_agent(kId, LinkKind::OpenCode);
  auto& agent = piped.agent;
  agent.turn->state.running = true;
  agent.turn->state.status = SessionStatus::InProgress;
  for (auto text : {"one", "two", "three"}) run(enqueue_message(agent, text_message(text), sink()));
  run(flush_queued_messages(agent, sink()));
  EXPECT_TRUE(agent.turn->state.running);  // the prompt's answer ends the turn
  EXPECT_EQ(std::ranges::count(logged_types(kId), "user_message"), 3);
  EXPECT_TRUE(own("queue_changed").back()["queued"].empty());

  // The turn's end finds nothing left: the flush ends it.
  run(flush_queued_messages(agent, sink()));
  EXPECT_FALSE(agent.turn->state.running);
  EXPECT_EQ(own("session_status").back()["status"], "completed");
  auto lines = piped.lines_written();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["method"], "session/prompt");
  EXPECT_EQ(lines[0]["params"]["sessionId"], "oc-" + std::string(kId));
  EXPECT_EQ(lines[0]["params"]["prompt"][0]["text"], "one\n\ntwo\n\nthree");
}

TEST_F(DeliveryTest, JoinedFlushWhosePromptFailsDropsTheMessagesAndEndsTheTurn) {
  auto piped = testing::piped_agent(kId, LinkKind::Fx);
  auto& agent = piped.agent;
  agent.turn->state.running = true;
  bots::offer_handoff(kId, "[note]\n\n");
  run(enqueue_message(agent, text_message("one"), sink()));
  piped.close_input();
  run(flush_queued_messages(agent, sink()));

  // One attempt, one error event; the next pass finds nothing and ends the turn.
  EXPECT_EQ(logged_types(kId), (std::vector<std::string>{"user_message", "error"}));
  EXPECT_FALSE(agent.turn->state.running);
  EXPECT_EQ(own("session_status").back()["status"], "completed");
  EXPECT_TRUE(agent.queue->items.empty());
  EXPECT_TRUE(copied_texts(home(), kId).empty());
  EXPECT_EQ(bots::take_handoff(kId), "[note]\n\n");  // handed back
}

// A quick agent can end its turn before the sender of the prompt gets back:
// the end came in while the prompt was still being written. The sender must
// not begin that turn again, or it stays running with no end to come. An end
// from before the prompt ends nothing of its turn.
TEST_F(DeliveryTest, ATurnEndThatComesWhileThePromptGoesOutIsNotUndone) {
  struct Case {
    std::string id;
    bool queued;         // flushed from the queue, not begun as a turn
    bool end_while_out;  // else before the prompt
    bool running;
  } cases[] = {
      {"begun-end-first", false, false, true},
      {"begun-end-meanwhile", false, true, false},
      {"queued-end-first", true, false, true},
      {"queued-end-meanwhile", true, true, false},
  };
  // More than the pipes and `cat` hold: the write waits until the test reads.
  const std::string big(4 << 20, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto piped = testing::piped_agent(c.id, LinkKind::Claude);
    auto& agent = piped.agent;
    const AgentContext context = agent_context(agent, home().string());
    auto end_turn = [&] {
      auto event = records::new_agent_event(c.id, HarnessKind::Kind::ClaudeCode, 0, std::nullopt,
                                            std::nullopt, records::TurnCompleted{});
      run(handle_agent_event(std::move(event), context, sink(), true));
    };
    auto state = [&] {
      return run([](TurnCell turn) -> boost::asio::awaitable<TurnState> {
        auto guard = co_await turn->lock.lock();
        co_return turn->state;
      }(agent.turn));
    };
    if (!c.end_while_out) end_turn();
    const uint64_t before = state().turn_changes;

    // Coroutines of their own, so that nothing they use ends with this statement.
    auto flush = [](RunningAgent* agent, events::EventSink* sink) -> boost::asio::awaitable<bool> {
      co_await flush_queued_messages(*agent, *sink);
      co_return agent->queue->items.empty();
    };
    auto begin = [](RunningAgent* agent, std::string text,
                    events::EventSink* sink) -> boost::asio::awaitable<bool> {
      co_return (co_await begin_agent_turn(*agent, text_message(std::move(text)), *sink))
          .has_value();
    };
    const auto executor = runtime::Runtime::global().executor();
    std::future<bool> sent;
    if (c.queued) {
      run(enqueue_message(agent, text_message(big), sink()));
      sent = boost::asio::co_spawn(executor, flush(&agent, &sink()), boost::asio::use_future);
    } else {
      sent = boost::asio::co_spawn(executor, begin(&agent, big, &sink()), boost::asio::use_future);
    }
    // Logged before it is written, so the turn changes were read by then.
    // The 4 MiB line can be read while it is still being appended: wait for
    // its line end before reading the events.
    EXPECT_TRUE(testing::eventually([&] {
      const std::string text = nolm::testing::read_file(log_of(c.id));
      return !text.empty() && text.find('\n') == text.size() - 1;
    }));
    EXPECT_EQ(logged(c.id).size(), 1u);
    EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "the prompt should still be going out";
    if (c.end_while_out) {
      end_turn();
      EXPECT_EQ(state().turn_changes, before + 1);
      EXPECT_FALSE(state().running);
    }
    auto line = run(piped.output.read_line());
    EXPECT_TRUE(line && *line && nlohmann::json::parse(**line)["message"]["content"] == big);
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(sent.get());
    EXPECT_EQ(state().running, c.running);
    EXPECT_EQ(agent.queue->items.size(), 0u);
  }
}

}  // namespace
}  // namespace nolm::engine
