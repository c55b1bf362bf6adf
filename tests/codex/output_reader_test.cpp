// The Codex output reader over scripted lines: what it answers, what it
// logs, what it maps, and when, and how it ends.

#include "harness/codex/process.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <fstream>
#include <latch>

#include "harness/harness.h"
#include "runtime/piped_child.h"
#include "runtime/runtime.h"
#include "runtime/support.h"
#include "store/data_dir.h"
#include "support/temp_dir.h"

namespace nolm::codex {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

runtime::ChildProcess spawn_cat(runtime::Runtime& rt) {
  auto child = runtime::testing::spawn_cat(rt.executor());
  EXPECT_TRUE(child) << child.error();
  return std::move(*child);
}

// The agent's output is what the test writes into one `cat`; what the
// reader's client answers comes out of another.
class OutputReaderTest : public ::testing::Test {
 protected:
  OutputReaderTest() {
    // The temporary home is already set when this body runs, since env_ is a member. Forgetting
    // the remembered folder makes this test's log land where failures() looks for it.
    store::forget_data_dir_for_tests();
    harness::forget_reported_parse_failures_for_tests();
    agent_out_.emplace(spawn_cat(rt_));
    answers_.emplace(spawn_cat(rt_));
    to_reader_.emplace(
        harness::spawn_stdin_writer(rt_.executor(), std::move(*agent_out_->take_stdin())));
    answer_lines_.emplace(std::move(*answers_->take_stdout()));
    client_.emplace(RpcClient::start(rt_.executor(), std::move(*answers_->take_stdin())));
    CodexOutput out{.session_id = "s1",
                    .client = *client_,
                    .seq = std::make_shared<std::atomic<uint64_t>>(0),
                    .pending_permissions = pending_,
                    .binding = binding_,
                    .hooks = {}};
    // The hooks hold their own share of the record instead of the fixture's this, so a hook that
    // is still running keeps the record alive.
    auto events = events_;
    // Receives every event type the tests look at, turn starts and permission requests as well as
    // turn ends. It runs on a runtime thread while the test reads, hence the lock.
    out.hooks.finish_turn = [events](records::AgentEvent event) -> boost::asio::awaitable<void> {
      std::lock_guard guard(events->lock);
      events->types.push_back(records::agent_event_to_value(event)["payload"]["type"]);
      co_return;
    };
    out.hooks.agent_exit = [events](std::string reason) -> boost::asio::awaitable<void> {
      std::lock_guard guard(events->lock);
      events->exit = std::move(reason);
      co_return;
    };
    asio::co_spawn(rt_.executor(),
                   read_codex_output(std::move(out), std::move(*agent_out_->take_stdout())),
                   [](std::exception_ptr) {});
  }
  ~OutputReaderTest() override { store::forget_data_dir_for_tests(); }

  void say(const std::string& line) { ASSERT_TRUE(to_reader_->send(line)); }
  // A marker line that is mapped once bound, so the test knows the reader
  // has come this far.
  void sync(size_t types_expected) {
    // The number is the total since the test began, not the number of new events, and the wait
    // gives up after five seconds.
    ASSERT_TRUE(runtime::testing::eventually(
        [&] {
          std::lock_guard guard(events_->lock);
          return events_->types.size() >= types_expected;
        },
        5s));
  }
  std::vector<std::string> types() {
    std::lock_guard guard(events_->lock);
    return events_->types;
  }
  // Reads the whole log again on every call, because the reader appends to it while the tests
  // poll. A file that does not exist yet gives an empty list.
  std::vector<json> failures() {
    std::vector<json> out;
    std::ifstream in(home_.path() / "parse_failures.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  bool failures_reach(size_t n) {
    return runtime::testing::eventually([&] { return failures().size() >= n; }, 5s);
  }
  // Blocks until the client writes a line. A read error and the end of the stream both come back
  // as an empty string.
  std::string answer() {
    auto line = rt_.block_on(answer_lines_->read_line());
    return line && *line ? **line : std::string();
  }

  struct Seen {
    std::mutex lock;
    std::vector<std::string> types;
    std::optional<std::string> exit;
  };
  // The order of these members matters: the home has to exist before the variable that points to
  // it, and both before the runtime. Destruction runs backwards, so the client, pipes and children
  // go before the runtime whose executor they were given.
  nolm::testing::TempDir home_;
  nolm::testing::ScopedEnv env_{"NOLM_HOME", home_.path().c_str()};
  runtime::Runtime rt_{{.threads = 2}};
  std::optional<runtime::ChildProcess> agent_out_, answers_;
  std::optional<harness::LineSender> to_reader_;
  std::optional<runtime::PipeReader> answer_lines_;
  std::optional<RpcClient> client_;
  std::shared_ptr<claude_code::PendingPermissions> pending_ =
      std::make_shared<claude_code::PendingPermissions>();
  std::shared_ptr<BindingSlot> binding_ = std::make_shared<BindingSlot>();
  std::shared_ptr<Seen> events_ = std::make_shared<Seen>();
};

const char* kTurnStarted =
    R"({"method":"turn/started","params":{"threadId":"t1","turn":{"id":"u1"}}})";
// Names thread t2, while the tests bind t1.
const char* kOtherDone =
    R"({"method":"turn/completed","params":{"threadId":"t2","turn":{"id":"x","status":"completed"}}})";

TEST_F(OutputReaderTest, LinesAreLoggedAnsweredMappedAndTheEndClosesEverything) {
  // Before the binding: replies and requests are handled, notifications
  // dropped without a log line.
  say(kTurnStarted);
  say("   ");
  say(R"({"id":41,"result":{}})");
  // Waiting for this request's answer also fixes the order: once it arrives, the reader is past
  // the turn start above. Without that wait the binding could come early enough for the first
  // notification to be mapped.
  say(R"({"id":5,"method":"item/tool/call","params":{}})");
  EXPECT_EQ(
      answer(),
      R"({"error":{"code":-32601,"message":"This client cannot answer that request yet."},"id":5,"jsonrpc":"2.0"})");
  auto thread = std::make_shared<CodexThread>();
  binding_->give({"t1", thread});
  say("not json");
  say("{\"method\":\"warning\",\"params\":\"\xff\"}");
  say(R"({"method":"no/such/method","params":{}})");
  say(R"({"method":"turn/started","params":{"threadId":"t1"}})");
  // Has neither an id nor a method and leaves no entry in the log, which is why six are expected
  // at the end and not seven.
  say(R"({"result":{}})");
  say(kTurnStarted);
  sync(2);
  EXPECT_EQ(rt_.block_on(thread->turn_id()), "u1");
  // Another thread's end leaves the turn id; a second start replaces it.
  say(kOtherDone);
  say(R"({"method":"turn/started","params":{"threadId":"t1","turn":{"id":"u2"}}})");
  // Five in all: two from the first start, one from the other thread's end and two from the second
  // start.
  sync(5);
  EXPECT_EQ(rt_.block_on(thread->turn_id()), "u2");
  // A request still waiting fails at once when the output ends.
  Result<json> waiting;
  // The coroutine writes to waiting from a runtime thread, so the test reads it, and may let it go
  // out of scope, only after the latch has opened.
  std::latch done(1);
  asio::co_spawn(
      rt_.executor(),
      [](RpcClient client, Result<json>& out) -> boost::asio::awaitable<void> {
        out = co_await client.request("thread/read", json::object(), 30s);
      }(*client_, waiting),
      [&done](std::exception_ptr) { done.count_down(); });
  // The request must be registered before the output ends, or the test would not show a waiting
  // caller being released. Its own limit of 30 seconds is far longer than the other waits, so the
  // error checked below comes from the exit and not from a timeout.
  ASSERT_TRUE(runtime::testing::eventually([&] { return client_->waiting() == 1; }, 5s));
  to_reader_.reset();
  agent_out_.reset();  // the agent exits
  done.wait();
  EXPECT_EQ(waiting.error(), "thread/read was never answered \u2014 the agent exited");
  ASSERT_TRUE(runtime::testing::eventually(
      [&] {
        std::lock_guard guard(events_->lock);
        return events_->exit.has_value();
      },
      5s));
  EXPECT_EQ(events_->exit, "Codex stopped before the turn finished");
  // The end of the output also clears the turn id, although no end for u2 ever came.
  EXPECT_FALSE(rt_.block_on(thread->turn_id()));
  EXPECT_EQ(types(),
            (std::vector<std::string>{"turn_started", "model_request_started", "turn_completed",
                                      "turn_started", "model_request_started"}));

  ASSERT_TRUE(failures_reach(6));
  using Logged = std::pair<std::string, std::string>;
  std::vector<Logged> logged;
  for (const auto& f : failures()) logged.emplace_back(f["stage"], f["detail"]);
  // Entries follow the order of the lines sent. The blank line and the notification from before
  // the binding are not among them.
  ASSERT_EQ(logged.size(), 6u);
  EXPECT_EQ(logged[0], Logged("stray_response", "no caller waiting on id 41"));
  EXPECT_EQ(logged[1], Logged("unsupported_request", "item/tool/call"));
  EXPECT_EQ(logged[2], Logged("parse", "not a JSON-RPC message"));
  EXPECT_EQ(logged[3], Logged("parse", "not a JSON-RPC message"));
  EXPECT_EQ(logged[4], Logged("unknown_method", "no/such/method"));
  EXPECT_EQ(logged[5].first, "map");
  // The byte 0xff is not valid UTF-8, so the logged copy holds the replacement character U+FFFD in
  // its place and the log stays readable as JSON.
  EXPECT_EQ(failures()[3]["raw"], "{\"method\":\"warning\",\"params\":\"\xef\xbf\xbd\"}");
}

TEST_F(OutputReaderTest, ApprovalsBecomeCardsAndUnreadableOnesAreDeclined) {
  binding_->give({"t1", std::make_shared<CodexThread>()});
  say(R"({"id":0,"method":"item/fileChange/requestApproval","params":{"threadId":"t1","itemId":"call_1","reason":null,"grantRoot":null}})");
  // Lacks the thread and item ids that the first request has, so no card can be made from it.
  say(R"({"id":1,"method":"item/commandExecution/requestApproval","params":{"command":"ls"}})");
  // The first answer is for id 1 although id 0 was sent earlier: the readable request stays
  // unanswered until someone chooses.
  EXPECT_EQ(answer(), R"({"id":1,"jsonrpc":"2.0","result":{"decision":"decline"}})");
  sync(1);
  EXPECT_EQ(types(), (std::vector<std::string>{"permission_requested"}));
  std::lock_guard guard(pending_->mutex);
  ASSERT_EQ(pending_->entries.size(), 1u);
  const auto& entry = pending_->entries.begin()->second;
  EXPECT_EQ(entry.tool_use_id, "call_1");
  EXPECT_EQ(entry.tool_name, "apply_patch");
  // The request's id is kept as JSON for the later reply, and 0 is an id like any other.
  EXPECT_EQ(entry.reply_ref, json(0));
  EXPECT_EQ(entry.options.at("codex-0").decision, json("accept"));
  EXPECT_EQ(entry.options.at("codex-1").decision, json("decline"));
}

TEST_F(OutputReaderTest, ABindingThatNeverComesLeavesEveryNotificationUnmapped) {
  // Closing comes first on purpose: a closed slot does not take the binding given afterwards.
  binding_->close();
  binding_->give({"t1", std::make_shared<CodexThread>()});  // too late
  say(kTurnStarted);
  say(R"({"method":"no/such/method","params":{}})");
  // A log entry proves that the reader has been working on these lines, so the empty event list
  // below does not merely mean it had not started.
  ASSERT_TRUE(failures_reach(1));
  EXPECT_TRUE(types().empty());
}

}  // namespace
}  // namespace nolm::codex
