// The frame around the bodies: events the dispatcher emits, the local
// server's handlers, stand-ins, concurrent calls and dropped calls.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app_link/app_hosts.h"
#include "app_link/app_link.h"
#include "dispatch/bodies.h"
#include "dispatch/call.h"
#include "dispatch/common_args.h"
#include "dispatch/dispatch.h"
#include "dispatch/project_args.h"
#include "events/event_sink.h"
#include "orchestration/bindings.h"
#include "runtime/runtime.h"

namespace nolm::dispatch {
namespace {

// Text that does not parse is recorded as a non-fatal failure and comes back as a default Value,
// so the calling test runs on and its later expectations still report.
json::Value parse(std::string_view text) {
  auto v = json::from_str<json::Value>(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// Blocks the test's thread until the command's coroutine has finished, so a sink passed by
// reference outlives the call and the events of a finished call can be checked right after it.
Answer call(events::EventSink& sink, std::string command, std::string_view args = {}) {
  // Empty args skip the parser and give a default Value, which is written as null: a plain
  // `call(sink, "boat_alerts")` emits the payload "null".
  json::Value value = args.empty() ? json::Value() : parse(args);
  return runtime::block_on(dispatch_command(std::move(command), std::move(value), sink));
}

class Dispatch : public ::testing::Test {
 protected:
  // Bodies and handlers are bound through free functions, not through the fixture, so they would
  // outlast the test that bound them. Several capture that test's locals by reference and would
  // dangle if a later test reached them.
  void TearDown() override {
    unbind_bodies_for_tests();
    set_remote_access_handler(nullptr);
    set_restart_when_idle_handler(nullptr);
  }
  events::EventSink sink;
};

// A host that answers every forwarded call with `ok` from a thread of its
// own (the host list is locked while it is handed the frame).
TEST_F(Dispatch, ForwardedSuccessThatCannotBeWrittenIsTheWritersError) {
  struct Case {
    nlohmann::json ok;
    bool answered_ok;
    std::string text;
  };
  // The nlohmann value takes any bytes and checks UTF-8 only when it is written, so the last two
  // cases are valid to build and fail at the dump. In "bad \xff byte" the bytes b, a, d and space
  // are 0 to 3, hence index 4. A lone \xc3 opens a two-byte sequence that never ends, hence the
  // "incomplete" wording.
  const std::vector<Case> cases = {
      {{{"a", 1}}, true, R"({"a":1})"},
      {"caf\xc3\xa9", true, "\"caf\xc3\xa9\""},
      {"bad \xff byte", false,
       "\"[json.exception.type_error.316] invalid UTF-8 byte at index 4: 0xFF\""},
      {{{"k", {"\xc3"}}},
       false,
       "\"[json.exception.type_error.316] incomplete UTF-8 string; last byte: 0xC3\""},
  };
  for (const auto& c : cases) {
    const std::uint64_t connection = app_link::next_link_number();
    std::vector<std::thread> repliers;
    app_link::add_app_host(connection, true, [&](std::string frame) {
      // The frame's "call" value goes back as "reply", which ties the answer to the waiting call.
      auto call = nlohmann::json::parse(frame)["call"];
      // Everything is captured by value, because the thread may still be running after this
      // callback has returned and its frame is gone.
      repliers.emplace_back([connection, call, ok = c.ok] {
        app_link::handle_reply(connection, {{"reply", call}, {"ok", ok}});
      });
      return true;
    });
    Answer answer = call(sink, "selected_session");
    app_link::remove_host(connection);
    // The vector is local to each case, and destroying a thread that is still joinable ends the
    // process through std::terminate.
    for (auto& t : repliers) t.join();
    EXPECT_EQ(answer.ok, c.answered_ok) << answer.text;
    EXPECT_EQ(answer.text, c.text);
  }
}

TEST_F(Dispatch, BoatAlertsAreEmittedAsReceived) {
  events::EventCapture capture(sink);
  EXPECT_EQ(call(sink, "boat_alerts"), Answer::success("null"));
  EXPECT_EQ(call(sink, "boat_alerts", R"({"b":[1,2],"a":"x"})"), Answer::success("null"));
  EXPECT_EQ(call(sink, "boat_alerts", "[true]"), Answer::success("null"));
  auto events = capture.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "boat_alerts");
  EXPECT_EQ(events[0].payload, "null");
  // The payload is written with its keys sorted, so the "b" then "a" that was sent arrives as "a"
  // then "b". The values are unchanged.
  EXPECT_EQ(events[1].payload, R"({"a":"x","b":[1,2]})");
  EXPECT_EQ(events[2].payload, "[true]");
}

TEST_F(Dispatch, OnlyASuccessfulCreateDraftEmitsDraftsChanged) {
  // The bound body reads this flag each time it runs, so flipping it between calls turns the same
  // binding from success to failure without binding again.
  std::atomic<bool> fail{false};
  auto body = [&fail](DraftArgs) -> asio::awaitable<std::expected<void, std::string>> {
    if (fail) co_return std::unexpected("could not save the draft: disk full");
    co_return std::expected<void, std::string>{};
  };
  ASSERT_TRUE(bind_body<DraftArgs>("create_draft", body));
  ASSERT_TRUE(bind_body<DraftArgs>("save_draft", body));
  events::EventCapture capture(sink);

  EXPECT_EQ(call(sink, "create_draft", R"({"draft":{"id":"d"}})"), Answer::success("null"));
  EXPECT_EQ(call(sink, "save_draft", R"({"draft":{"id":"d"}})"), Answer::success("null"));
  fail = true;
  // The body's plain error text becomes a JSON string in the answer, which is why the expected
  // text carries its own quotes.
  EXPECT_EQ(call(sink, "create_draft", R"({"draft":{"id":"d"}})"),
            Answer::failure(R"("could not save the draft: disk full")"));
  EXPECT_FALSE(call(sink, "create_draft", "{}").ok);  // refused arguments

  auto events = capture.events();
  // Of the four calls only the first counts: save_draft succeeds without an event, the third call
  // fails in the body, and the fourth is refused before the body runs.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "drafts_changed");
  EXPECT_EQ(events[0].payload, "null");
}

// A page shows a project another client attached without a reload.
TEST_F(Dispatch, OnlyASuccessfulProjectChangeEmitsProjectsChanged) {
  std::atomic<bool> fail{false};
  auto body = [&fail](PathArgs) -> asio::awaitable<std::expected<void, std::string>> {
    if (fail) co_return std::unexpected("not a directory: /nope");
    co_return std::expected<void, std::string>{};
  };
  ASSERT_TRUE(bind_body<PathArgs>("add_project", body));
  ASSERT_TRUE(bind_body<PathArgs>("remove_project", body));
  // This command shares the body of the other two, so the missing event can only come from the
  // command's name and not from what the body returned.
  ASSERT_TRUE(bind_body<PathArgs>("set_last_selected_project", body));
  events::EventCapture capture(sink);

  EXPECT_TRUE(call(sink, "add_project", R"({"path":"/repo"})").ok);
  EXPECT_TRUE(call(sink, "set_last_selected_project", R"({"path":"/repo"})").ok);
  EXPECT_TRUE(call(sink, "remove_project", R"({"path":"/repo"})").ok);
  fail = true;
  EXPECT_FALSE(call(sink, "add_project", R"({"path":"/nope"})").ok);
  EXPECT_FALSE(call(sink, "add_project", "{}").ok);

  auto events = capture.events();
  // Five calls give two events, from the successful add_project and remove_project. Selecting a
  // project succeeds silently, and neither the failed add nor the refused one emits.
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.name, "projects_changed");
    EXPECT_EQ(e.payload, "null");
  }
}

TEST_F(Dispatch, RefusedArgumentsRunNoBody) {
  std::atomic<int> runs{0};
  ASSERT_TRUE(
      bind_body<SessionTaskArgs>("stop_task", [&runs](SessionTaskArgs) -> asio::awaitable<bool> {
        ++runs;
        co_return true;
      }));
  EXPECT_EQ(call(sink, "stop_task", R"({"sessionId":"s"})"),
            Answer::failure(R"("invalid arguments to stop_task: missing field `taskId`")"));
  EXPECT_EQ(call(sink, "stop_task", "[]").ok, false);
  EXPECT_EQ(runs, 0);
  // The complete arguments raise the counter to 1, which shows that the zero above came from the
  // refusals and not from a body that was never reachable.
  EXPECT_EQ(call(sink, "stop_task", R"({"sessionId":"s","taskId":"t"})"), Answer::success("true"));
  EXPECT_EQ(runs, 1);
}

// Here no owner bound its bodies: a command without a stand-in row names
// itself.
TEST_F(Dispatch, AnUnboundBodyAnswersThatItIsNotAvailable) {
  EXPECT_EQ(call(sink, "transcribe_upload", R"({"path":"/r/a.wav"})"),
            Answer::failure(R"("transcribe_upload is not available in this build yet.")"));
  // The arguments are still read first.
  EXPECT_EQ(call(sink, "transcribe_upload", "{}"),
            Answer::failure(R"("invalid arguments to transcribe_upload: missing field `path`")"));
}

// Older servers answer a newer command this way, and their callers tell it
// apart by is_unknown_command alone.
TEST_F(Dispatch, ACommandItLacksIsToldApartFromOtherFailures) {
  for (const char* name : {"no_such_command", "mcp_list", "add_server"}) {
    Answer answer = call(sink, name);
    ASSERT_FALSE(answer.ok) << name;
    // The answer's text is JSON, so the message has to be decoded from its quoted form before
    // is_unknown_command can look at it.
    auto text = json::from_str<std::string>(answer.text);
    ASSERT_TRUE(text) << answer.text;
    EXPECT_EQ(*text, std::string("unknown command ") + name);
    EXPECT_TRUE(is_unknown_command(*text)) << *text;
  }
  // A command that is known but has no body also fails, yet it must not be taken for an unknown
  // one.
  Answer unbound = call(sink, "transcribe_upload", R"({"path":"/r/a.wav"})");
  auto text = json::from_str<std::string>(unbound.text);
  ASSERT_TRUE(text) << unbound.text;
  EXPECT_FALSE(is_unknown_command(*text)) << *text;
}

// A mismatch is reported only through the false return and nothing is thrown, which is why the
// other tests assert on bind_body before they rely on the body.
TEST_F(Dispatch, ABodyBindsOnlyToACommandReadingItsRecord) {
  auto body = [](SessionIdArgs) -> asio::awaitable<bool> { co_return true; };
  EXPECT_TRUE(bind_body<SessionIdArgs>("delete_session", body));
  EXPECT_FALSE(bind_body<SessionIdArgs>("stop_task", body));    // another record
  EXPECT_FALSE(bind_body<SessionIdArgs>("boat_alerts", body));  // no body of its own
  EXPECT_FALSE(bind_body<SessionIdArgs>("no_such_command", body));
}

TEST_F(Dispatch, TheServersHandlersGetTheUntouchedArguments) {
  // Both handlers append here, so one list checks which commands reach a handler, in what order
  // and with what arguments.
  std::vector<std::string> seen;
  set_remote_access_handler(
      [&seen](std::string name, json::Value args, events::EventSink&) -> asio::awaitable<Answer> {
        seen.push_back(name + " " + json::dump(args));
        co_return Answer::failure(R"({"kind":"whatever the server says"})");
      });
  set_restart_when_idle_handler(
      [&seen](std::string name, json::Value args, events::EventSink&) -> asio::awaitable<Answer> {
        seen.push_back(name + " " + json::dump(args));
        co_return Answer::success("true");
      });
  // The repeated "on" key must survive both the parse and the dump. The handler's failure text is
  // passed on as it is, here an object and not a quoted string.
  EXPECT_EQ(call(sink, "set_remote_access", R"({"on":1,"on":true})"),
            Answer::failure(R"({"kind":"whatever the server says"})"));
  EXPECT_EQ(call(sink, "remote_access_qr"),
            Answer::failure(R"({"kind":"whatever the server says"})"));
  EXPECT_EQ(call(sink, "restart_when_idle", "[3]"), Answer::success("true"));
  EXPECT_EQ(seen, (std::vector<std::string>{R"(set_remote_access {"on":1,"on":true})",
                                            "remote_access_qr null", "restart_when_idle [3]"}));
}

TEST_F(Dispatch, ARepeatedKeyInAFrameReachesTheRecordReader) {
  orchestration::install_orchestration_rows();  // "orchestrate" is orchestration's
  // The arguments go from frame to Value, to text and to Value again. Both "ask" entries must
  // survive every step, or the record reader would see one key and accept it.
  auto frame =
      read_call(R"({"id":1,"cmd":"orchestrate","args":{"line":"{}","ask":"a","ask":"b"}})");
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(call(sink, frame->cmd, json::dump(frame->args)),
            Answer::failure(R"("invalid arguments to orchestrate: duplicate field `ask`")"));
}

// Bodies that wait run side by side; each call gets its own answer.
TEST_F(Dispatch, CallsRunConcurrently) {
  ASSERT_TRUE(bind_body<SessionIdArgs>(
      "session_index_item", [](SessionIdArgs args) -> asio::awaitable<std::string> {
        // The timer suspends the coroutine instead of blocking a thread, so many calls can wait at
        // once on few threads.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await timer.async_wait(asio::use_awaitable);
        co_return args.session_id;
      }));
  auto& rt = runtime::Runtime::global();
  std::vector<std::future<Answer>> answers;
  // One after another the waits would take 200 × 50 ms = 10 s, so the 5 s limit below cannot be
  // met by serial calls and still leaves room for a slow machine.
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    json::Value args = json::Value::object({{"sessionId", json::Value::string(std::to_string(i))}});
    answers.push_back(asio::co_spawn(rt.executor(),
                                     dispatch_command("session_index_item", std::move(args), sink),
                                     asio::use_future));
  }
  // Calls may finish in any order, but future i belongs to the call sent with session id i, so an
  // answer given to the wrong call shows up as a different number. Collecting them all also keeps
  // the sink alive for as long as any call uses it.
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(answers[i].get(), Answer::success("\"" + std::to_string(i) + "\""));
  }
  // Far below 200 waits of 50 ms one after another.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// Binding while calls run: each call meets either the stand-in or the body,
// whole.
TEST_F(Dispatch, BindingWhileCallsRun) {
  auto body = [](SessionIdArgs args) -> asio::awaitable<std::string> { co_return args.session_id; };
  std::atomic<bool> stop{false};
  // The body is bound and unbound without pause while the calls below are dispatched, so a call
  // can land on either side of a change.
  std::thread binder([&] {
    while (!stop) {
      bind_body<SessionIdArgs>("detach_session", body);
      unbind_bodies_for_tests();
    }
  });
  auto& rt = runtime::Runtime::global();
  std::vector<std::future<Answer>> answers;
  for (int i = 0; i < 500; ++i) {
    json::Value args = json::Value::object({{"sessionId", json::Value::string("s")}});
    answers.push_back(asio::co_spawn(rt.executor(),
                                     dispatch_command("detach_session", std::move(args), sink),
                                     asio::use_future));
  }
  for (auto& a : answers) {
    Answer answer = a.get();
    // This must stay a non-fatal check: an ASSERT would return from the test with the binder
    // thread still joinable, and its destructor would end the process.
    EXPECT_TRUE(answer == Answer::success(R"("s")") ||
                answer ==
                    Answer::failure(R"("detach_session is not available in this build yet.")"))
        << answer.text;
  }
  // The binder is stopped only after the last answer is in, so the changes overlap all the calls.
  // It is joined before the locals it refers to go out of scope.
  stop = true;
  binder.join();
}

TEST_F(Dispatch, ADroppedCallDropsItsBody) {
  // Watches an object owned only by the body's coroutine frame, so it expires exactly when that
  // frame is destroyed.
  std::weak_ptr<int> watch;
  std::promise<void> waiting;
  // A lambda coroutine reaches its captures through the lambda object and not through its own
  // frame. Raw pointers keep those captures trivial to copy and destroy.
  auto* watch_ptr = &watch;
  auto* waiting_ptr = &waiting;
  ASSERT_TRUE(bind_body<SessionIdArgs>(
      "worktree_disposition",
      [watch_ptr, waiting_ptr](SessionIdArgs) -> asio::awaitable<bool> {  // trivial-capture
        auto held = std::make_shared<int>(0);
        *watch_ptr = held;
        // An hour is far beyond the test's own limit, so only the cancellation can end this wait
        // in time.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        // Signalled just before the wait starts. The emit is posted to the strand the call runs
        // on, so it cannot run until this coroutine has suspended on the timer.
        waiting_ptr->set_value();
        co_await timer.async_wait(asio::use_awaitable);
        co_return true;
      }));
  asio::cancellation_signal cancel;
  std::promise<bool> done;
  json::Value args = json::Value::object({{"sessionId", json::Value::string("s")}});
  // A cancellation signal is not thread-safe: the call runs on a strand and
  // the signal is emitted there too.
  auto executor = asio::make_strand(runtime::Runtime::global().executor());
  asio::co_spawn(executor, dispatch_command("worktree_disposition", std::move(args), sink),
                 asio::bind_cancellation_slot(cancel.slot(), [&done](std::exception_ptr e, Answer) {
                   done.set_value(e != nullptr);
                 }));
  waiting.get_future().wait();
  // A coroutine started by co_spawn reacts by default to terminal cancellation only, so a weaker
  // type would leave the body waiting.
  asio::post(executor, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  auto finished = done.get_future();
  // The wait is bounded so that a cancellation that never reaches the body fails the test instead
  // of hanging it for the hour.
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(finished.get());  // ended without an answer
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace nolm::dispatch
