// pi's command client, its dialogs and desk, and the output reader, against
// `cat` (what was written comes back) and scripted output.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <latch>
#include <mutex>
#include <set>

#include "harness/pi/dialogs.h"
#include "harness/pi/output.h"
#include "harness/pi/rpc.h"
#include "runtime/piped_child.h"
#include "runtime/runtime.h"
#include "runtime/support.h"
#include "store/secret_masking.h"

namespace nolm::pi {
namespace {

using namespace std::chrono_literals;

// Runs PiRpc against a real `cat` child, so each line the client writes to its stdin comes back on
// stdout and can be compared as exact text. Replies are never produced by the child: the tests
// hand made-up lines to route_response, and the coroutines begun by spawn_request then finish with
// the outcome. The desk tests share that pipe: opening a dialog shows a card through Shown, while
// answering or stopping it writes a line to pi and shows the decision. Written lines queue in the
// pipe, so next_line calls must follow the order of the writes.
class PiClientTest : public ::testing::Test {
 protected:
  // Both pipe ends are moved out of the child: rpc_ owns the writing end and out_ the reading end.
  // A failed ASSERT here makes gtest skip the test's body, so the tests may dereference the
  // optionals without checking them.
  void SetUp() override {
    auto child = runtime::testing::spawn_cat(rt_.executor());
    ASSERT_TRUE(child) << child.error();
    child_.emplace(std::move(*child));
    rpc_.emplace(PiRpc::start(rt_.executor(), std::move(*child_->take_stdin())));
    out_.emplace(std::move(*child_->take_stdout()));
  }

  // A read error and an ended output both fail the expectation and yield an empty string, so the
  // caller goes on to its own comparison. The call blocks and sets no time limit itself, so use it
  // only where a line has been or will be written.
  std::string next_line() {
    auto line = rt_.block_on(out_->read_line());
    EXPECT_TRUE(line && *line);
    return line && *line ? **line : std::string();
  }

  // Returns before the command is answered. `out` and `done` are held by reference, so both must
  // outlive the coroutine, and `out` may be read only after waiting on `done`: the latch is
  // counted down after the result is stored.
  void spawn_request(std::string command, std::chrono::nanoseconds timeout,
                     Result<nlohmann::json>& out, std::latch& done) {
    // The lambda captures nothing and takes what it needs as parameters, because parameters are
    // kept in the coroutine's frame while the closure dies when spawn_request returns. A captured
    // command would dangle at the first resumption.
    auto run = [](PiRpc rpc, std::string command, std::chrono::nanoseconds timeout,
                  Result<nlohmann::json>& out) -> asio::awaitable<void> {
      out = co_await rpc.request(std::move(command), nullptr, timeout);
    };
    // The handler also runs when the coroutine throws, so a waiting test is released either way;
    // `out` then keeps its initial value.
    asio::co_spawn(rt_.executor(), run(*rpc_, std::move(command), timeout, out),
                   [&done](std::exception_ptr) { done.count_down(); });
  }

  // Commands enter and leave the client's table on the runtime's threads, so one look could come
  // too early. This polls for up to 5 seconds instead.
  bool waiting_for(size_t n) {
    return runtime::testing::eventually([&] { return rpc_->waiting() == n; }, 5s);
  }

  // Declared first and so destroyed last, after the pipes and the client that were made with its
  // executor. Two threads let the answer and the end in AnswersRacingTheEnd really overlap.
  runtime::Runtime rt_{{.threads = 2}};
  std::optional<runtime::ChildProcess> child_;
  std::optional<PiRpc> rpc_;
  std::optional<runtime::PipeReader> out_;
};

// Ids are given in the order of sending: d1, d2, d3. Reading each line back before starting the
// next command fixes that order, since otherwise two runtime threads could swap them.
TEST_F(PiClientTest, CommandsAndReplies) {
  Result<nlohmann::json> first, second, third;
  std::latch done(3);
  spawn_request("get_state", 5s, first, done);
  EXPECT_EQ(next_line(), R"({"id":"d1","type":"get_state"})");
  spawn_request("prompt", 5s, second, done);
  EXPECT_EQ(next_line(), R"({"id":"d2","type":"prompt"})");
  spawn_request("abort", 5s, third, done);
  EXPECT_EQ(next_line(), R"({"id":"d3","type":"abort"})");

  // False covers two cases: the line was not taken as a reply at all, or it was one that no
  // waiting command received.
  auto delivered = [&](std::string_view line) {
    auto r = rpc_->route_response(line);
    return std::holds_alternative<route::Reply>(r) && std::get<route::Reply>(r).delivered;
  };
  // None of these three incomplete replies may use up d1: the complete one after them must still
  // find its command waiting.
  EXPECT_FALSE(delivered(R"({"type":"response","id":"d1","success":true})"));  // no command
  EXPECT_FALSE(delivered(R"({"type":"response","id":"d1","command":"x"})"));   // no success
  EXPECT_FALSE(delivered(R"({"type":"response","command":"x","success":true})"));
  EXPECT_TRUE(delivered(R"({"type":"response","id":"d1","command":"get_state","success":true})"));
  // The id alone decides who gets the reply, so "other" still completes d2. The error text below
  // names the command that was sent, "prompt", and a null error is replaced by a fixed
  // explanation.
  EXPECT_TRUE(
      delivered(R"({"type":"response","id":"d2","command":"other","success":false,"error":null})"));
  EXPECT_TRUE(delivered(
      R"({"type":"response","id":"d3","command":"abort","success":true,"data":{"a":1}})"));
  done.wait();
  ASSERT_TRUE(first);
  // Success without "data" is a JSON null, not an error.
  EXPECT_TRUE(first->is_null());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "prompt failed: pi refused the command and said nothing about why");
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)["a"], 1);
  // The first reply to d3 removed it from the table, so a repeated one has no receiver.
  EXPECT_FALSE(delivered(R"({"type":"response","id":"d3","command":"abort","success":true})"));

  // Only text that does not parse is NotJson. Valid JSON that is no response, be it an array or an
  // event object, is Other and so remains available to the caller.
  EXPECT_TRUE(std::holds_alternative<route::NotJson>(rpc_->route_response("nope")));
  EXPECT_TRUE(std::holds_alternative<route::Other>(rpc_->route_response("[1,2]")));
  EXPECT_TRUE(
      std::holds_alternative<route::Other>(rpc_->route_response(R"({"type":"agent_end"})")));
}

// Two clear_queue commands, d1 and d3, wait with get_state, d2, between them. Each refusal is
// matched by command name and uses up one of the two, leaving d2 for its own reply. The 30 s
// limits keep commands from leaving the table by timing out meanwhile.
TEST_F(PiClientTest, ARefusalWithoutIdGoesToTheOldestWaitingCommandOfItsName) {
  Result<nlohmann::json> first, second, state;
  std::latch done(3);
  spawn_request("clear_queue", 30s, first, done);
  next_line();
  spawn_request("get_state", 30s, state, done);
  next_line();
  spawn_request("clear_queue", 30s, second, done);
  next_line();
  auto delivered = [&](std::string_view line) {
    auto r = rpc_->route_response(line);
    return std::holds_alternative<route::Reply>(r) && std::get<route::Reply>(r).delivered;
  };
  const char* refusal =
      R"({"type":"response","command":"clear_queue","success":false,"error":"Unknown command: clear_queue"})";
  // The fallback to the name is for failures only: a success without an id is dropped, as is a
  // failure naming a command that nobody sent.
  EXPECT_FALSE(delivered(R"({"type":"response","command":"clear_queue","success":true})"));
  EXPECT_FALSE(delivered(R"({"type":"response","command":"abort","success":false,"error":"x"})"));
  EXPECT_TRUE(delivered(refusal));
  EXPECT_TRUE(waiting_for(2));
  EXPECT_TRUE(delivered(refusal));
  EXPECT_FALSE(delivered(refusal)) << "no clear_queue waits any more";
  EXPECT_TRUE(delivered(R"({"type":"response","id":"d2","command":"get_state","success":true})"));
  done.wait();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "clear_queue failed: Unknown command: clear_queue");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), first.error());
  EXPECT_TRUE(state);
}

// The phases build on each other: a time-out, the end of output, then closed input. The last two
// change the client for good here, so the time-out has to be tested first.
TEST_F(PiClientTest, TimeOutsEndOfOutputAndClosedInput) {
  Result<nlohmann::json> late, waiting;
  std::latch timed(1);
  spawn_request("get_state", 200ms, late, timed);
  timed.wait();
  ASSERT_FALSE(late);
  // The message counts in whole seconds, so 200 ms reads as 0s.
  EXPECT_EQ(late.error(), "get_state went unanswered for 0s");
  EXPECT_TRUE(waiting_for(0));
  next_line();

  std::latch ended(1);
  spawn_request("compact", 600s, waiting, ended);
  // Without this wait fail_pending could run before the command is in the table, and the test
  // would meet the already-ended case that comes next instead.
  ASSERT_TRUE(waiting_for(1));
  rpc_->fail_pending();
  ended.wait();
  EXPECT_EQ(waiting.error(), "compact was never answered — pi exited");
  // Once the output has ended a new command fails at once, not after its time-out.
  Result<nlohmann::json> after;
  std::latch at_once(1);
  spawn_request("compact", 600s, after, at_once);
  at_once.wait();
  EXPECT_EQ(after.error(), "compact was never answered — pi exited");
  EXPECT_TRUE(waiting_for(0));

  rpc_->close_stdin();
  Result<nlohmann::json> closed;
  std::latch refused(1);
  spawn_request("get_state", 5s, closed, refused);
  refused.wait();
  // The output has ended by now as well, yet the error names stdin: of the two conditions, the
  // closed input is the one reported.
  EXPECT_EQ(closed.error(), "pi's stdin is closed");
  EXPECT_EQ(rpc_->waiting(), 0u);
  EXPECT_EQ(rpc_->send_line({{"a", 1}}).error(), "pi's stdin is closed");
}

// Shown events, in order, as their payloads.
struct Shown {
  // Guards `events` against the hook, which runs on the runtime's threads. The tests index
  // `events` directly only after the coroutines that show events have finished.
  std::mutex lock;
  std::vector<records::AgentEventPayload> events;
  // The returned hook keeps a pointer to this object, so a Shown must outlive the session
  // registered with it. The lock is not held across a suspension, as the coroutine never awaits.
  ShowEvent hook() {
    return [this](records::AgentEventPayload p) -> asio::awaitable<void> {
      std::lock_guard guard(lock);
      events.push_back(std::move(p));
      co_return;
    };
  }
  size_t size() {
    std::lock_guard guard(lock);
    return events.size();
  }
};

// Meant for extension_ui_request lines only: any other readable event makes std::get throw.
event::ExtensionUiRequest request_of(std::string_view line) {
  auto read = read_pi_event(line);
  EXPECT_TRUE(read) << line;
  return std::get<event::ExtensionUiRequest>(*read);
}

TEST(PiDialogCard, Cards) {
  auto confirm = pi_dialog_card(request_of(
      R"({"type":"extension_ui_request","id":"u1","method":"confirm","title":"Delete?"})"));
  ASSERT_TRUE(confirm);
  // Questions are the variant's third alternative, hence the index 2.
  const auto& q = std::get<2>(*confirm).at(0);
  EXPECT_EQ(q.question, "Delete?");
  ASSERT_EQ(q.options.size(), 2u);
  EXPECT_EQ(q.options[0].label, "Yes");
  EXPECT_FALSE(q.free_text);

  auto select = pi_dialog_card(request_of(
      R"({"type":"extension_ui_request","id":"u2","method":"select","title":"T","message":"M","options":["a",3]})"));
  const auto& s = std::get<2>(*select).at(0);
  // Title and message are joined by a blank line.
  EXPECT_EQ(s.question, "T\n\nM");
  ASSERT_EQ(s.options.size(), 2u);
  // An option that is not a string is shown as its JSON text, so the number 3 becomes "3".
  EXPECT_EQ(s.options[1].label, "3");

  auto input =
      pi_dialog_card(request_of(R"({"type":"extension_ui_request","id":"u3","method":"input"})"));
  const auto& i = std::get<2>(*input).at(0);
  // With neither title nor message the question is built from the method's name as it stands.
  EXPECT_EQ(i.question, "The extension is asking for a input");
  EXPECT_TRUE(i.options.empty());
  EXPECT_TRUE(i.free_text);
  EXPECT_FALSE(
      pi_dialog_card(request_of(R"({"type":"extension_ui_request","id":"u4","method":"notify"})")));
}

// One desk is taken through its whole life: refused, answered and skipped dialogs, an interrupt,
// and the end of the session. Later steps rely on the state earlier ones leave behind.
TEST_F(PiClientTest, DialogsThroughTheDesk) {
  auto pending = std::make_shared<claude_code::PendingPermissions>();
  Shown shown;
  uint64_t number = register_pi_session("pi-desk-1", *rpc_, pending, shown.hook());
  auto desk = find_pi_desk("pi-desk-1");
  ASSERT_TRUE(desk);
  EXPECT_EQ(desk->registration, number);

  // Returns once the dialog is open, not once it is answered. The result lists what was passed to
  // the `unsupported` callback, which is empty for a dialog that was shown or ignored.
  auto open = [&](std::string_view line) {
    std::vector<std::string> refused;
    event::ExtensionUiRequest request = request_of(line);
    std::function<asio::awaitable<void>(std::string)> unsupported =
        [&refused](std::string d) -> asio::awaitable<void> {
      refused.push_back(std::move(d));
      co_return;
    };
    rt_.block_on(open_pi_dialog(desk->rpc, &*desk, request, unsupported));
    return refused;
  };
  auto answer = [&](std::string id, std::map<std::string, std::string> answers) {
    return rt_.block_on(answer_pi_permission(*desk, id, answers));
  };

  // A notify expects no answer: the next line read from the pipe is the one for "w", which shows
  // that nothing was written for "n".
  EXPECT_TRUE(open(R"({"type":"extension_ui_request","id":"n","method":"notify"})").empty());
  EXPECT_EQ(open(R"({"type":"extension_ui_request","id":"w","method":"webview","title":"Pick"})"),
            std::vector<std::string>{"Pick"});
  // nlohmann::json keeps object keys sorted, which is why the exact text starts with "cancelled".
  EXPECT_EQ(next_line(), R"({"cancelled":true,"id":"w","type":"extension_ui_response"})");

  open(R"({"type":"extension_ui_request","id":"s1","method":"select","options":["Yes","No"]})");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(std::get<records::QuestionsAsked>(shown.events[0]).request_id, "s1");
  ASSERT_TRUE(answer("s1", {{"Allow?", "Yes"}}));
  EXPECT_EQ(next_line(), R"({"id":"s1","type":"extension_ui_response","value":"Yes"})");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(std::get<records::PermissionDecided>(shown.events[1]).label, "Answered");
  // The first answer took the entry out of the pending table, so a second one cannot reach pi.
  EXPECT_EQ(answer("s1", {{"Allow?", "No"}}).error(), "no pending permission request s1");

  open(R"({"type":"extension_ui_request","id":"s2","method":"input"})");
  // An empty set of answers means skipping: pi gets a cancellation rather than a value.
  ASSERT_TRUE(answer("s2", {}));
  EXPECT_EQ(next_line(), R"({"cancelled":true,"id":"s2","type":"extension_ui_response"})");
  EXPECT_EQ(std::get<records::PermissionDecided>(shown.events.back()).label, "Skipped");

  // Another harness's entry in the same table is not a pi dialog.
  pending->insert("other", claude_code::PendingPermission{});
  EXPECT_EQ(answer("other", {}).error(), "that request did not come from a pi dialog");

  // An interrupt cancels and closes both open dialogs; a dialog right after it is refused.
  open(R"({"type":"extension_ui_request","id":"a","method":"confirm"})");
  open(R"({"type":"extension_ui_request","id":"b","method":"editor"})");
  size_t before = shown.size();
  rt_.block_on(stop_pi_dialogs(*desk));
  // Collected in a set, so the test does not depend on which dialog is cancelled first.
  std::set<std::string> cancelled = {next_line(), next_line()};
  EXPECT_EQ(cancelled, (std::set<std::string>{
                           R"({"cancelled":true,"id":"a","type":"extension_ui_response"})",
                           R"({"cancelled":true,"id":"b","type":"extension_ui_response"})"}));
  ASSERT_EQ(shown.size(), before + 2);
  for (size_t k = before; k < shown.size(); ++k) {
    const auto& d = std::get<records::PermissionDecided>(shown.events[k]);
    EXPECT_EQ(d.label, "Stopped");
    EXPECT_TRUE(d.automatic);
    EXPECT_EQ(d.behavior, records::PermissionBehavior::Deny);
  }
  // The interrupt stays in force until clear_interrupted, so "c" is cancelled without a card being
  // shown and the count of events stays the same.
  open(R"({"type":"extension_ui_request","id":"c","method":"confirm"})");
  EXPECT_EQ(next_line(), R"({"cancelled":true,"id":"c","type":"extension_ui_response"})");
  EXPECT_EQ(shown.size(), before + 2);

  // pi's end: open dialogs close as "Ended", the desk goes, answers fail.
  rpc_->clear_interrupted();
  open(R"({"type":"extension_ui_request","id":"d","method":"confirm"})");
  rt_.block_on(end_pi_session("pi-desk-1", number));
  EXPECT_EQ(std::get<records::PermissionDecided>(shown.events.back()).label, "Ended");
  EXPECT_FALSE(find_pi_desk("pi-desk-1"));
  // The test still holds the desk it looked up earlier; the answer must fail even though the
  // caller has not noticed that the session is gone.
  EXPECT_EQ(answer("d", {{"q", "Yes"}}).error(), "that pi session is no longer running");
}

// Both runs use one session id, and only the registration number tells them apart. Without that
// check the late end of a replaced run would remove the desk of its successor.
TEST_F(PiClientTest, AnOldRunsEndLeavesTheNewerDesk) {
  auto pending = std::make_shared<claude_code::PendingPermissions>();
  uint64_t old_run = register_pi_session("pi-desk-2", *rpc_, pending, nullptr);
  uint64_t new_run = register_pi_session("pi-desk-2", *rpc_, pending, nullptr);
  rt_.block_on(end_pi_session("pi-desk-2", old_run));
  auto desk = find_pi_desk("pi-desk-2");
  ASSERT_TRUE(desk);
  EXPECT_EQ(desk->registration, new_run);
  EXPECT_FALSE(desk->ended->load());
  rt_.block_on(end_pi_session("pi-desk-2", new_run));
  EXPECT_FALSE(find_pi_desk("pi-desk-2"));
}

// Answers racing the end of pi: each either lands or fails as ended, never both.
TEST_F(PiClientTest, AnswersRacingTheEnd) {
  // Repeated because one round may not overlap; each round has its own session name and pending
  // table, but the pipe is shared by all.
  for (int round = 0; round < 20; ++round) {
    auto pending = std::make_shared<claude_code::PendingPermissions>();
    Shown shown;
    std::string session = "pi-race-" + std::to_string(round);
    uint64_t number = register_pi_session(session, *rpc_, pending, shown.hook());
    auto desk = *find_pi_desk(session);
    // Parking the dialog directly shows no card, so the single event expected below is the
    // decision itself.
    ASSERT_TRUE(park_pi_dialog(*rpc_, *pending, "r", PiDialog{"r", "select"}));
    Result<> answered;
    std::latch done(2);
    const std::string request_id = "r";
    const std::map<std::string, std::string> answers = {{"q", "Yes"}};
    // The closure and all it refers to are locals of the round, so done.wait() must come before
    // the round ends.
    auto answer = [&]() -> asio::awaitable<void> {
      answered = co_await answer_pi_permission(desk, request_id, answers);
    };
    asio::co_spawn(rt_.executor(), answer(), [&](std::exception_ptr) { done.count_down(); });
    asio::co_spawn(rt_.executor(), end_pi_session(session, number),
                   [&](std::exception_ptr) { done.count_down(); });
    done.wait();
    // Exactly one event means that only one side claimed the entry.
    ASSERT_EQ(shown.size(), 1u);
    const auto& d = std::get<records::PermissionDecided>(shown.events[0]);
    if (answered) {
      EXPECT_EQ(d.label, "Answered");
      // This line must be read here, or the next round would find it in the pipe. In the other
      // branch there is none to read.
      EXPECT_EQ(next_line(), R"({"id":"r","type":"extension_ui_response","value":"Yes"})");
    } else {
      EXPECT_EQ(d.label, "Ended");
    }
  }
}

TEST(PiTrace, MaskedAndCut) {
  store::remember_secret_value("sk-very-secret-123");
  std::string line = R"({"type":"x","key":"sk-very-secret-123"})" + std::string(1000, 'e');
  auto traced = pi_trace_line("s9", line);
  EXPECT_EQ(traced.find("sk-very-secret-123"), std::string::npos);
  EXPECT_TRUE(traced.starts_with("[pi s9 <<] {"));
  // 400 characters after the label; the mask's bullets are one character each.
  std::string_view cut = std::string_view(traced).substr(std::string("[pi s9 <<] ").size());
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so counting the others counts
  // characters.
  EXPECT_EQ(std::ranges::count_if(cut, [](char c) { return (c & 0xC0) != 0x80; }), 400);
  // Remembered secrets outlive the call that added them, so they are cleared before the next
  // trace.
  store::forget_secret_values_for_tests();
  std::string wide;
  for (int k = 0; k < 500; ++k) wide += "é";
  // "é" takes two bytes, so 400 characters are 800 bytes: the cut counts characters and splits
  // none.
  EXPECT_EQ(pi_trace_line("s", wide).size(), std::string("[pi s <<] ").size() + 800);
}

}  // namespace
}  // namespace nolm::pi
