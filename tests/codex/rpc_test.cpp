#include "harness/codex/rpc.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <latch>

#include "runtime/piped_child.h"
#include "runtime/runtime.h"
#include "runtime/support.h"

namespace nolm::codex {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> one_request(RpcClient client, std::string method,
                                  std::chrono::nanoseconds timeout, Result<nlohmann::json>& out) {
  nlohmann::json params = {{"q", 1}};
  out = co_await client.request(std::move(method), std::move(params), timeout);
}

// A client whose lines come back through `cat`, so each test reads exactly
// what was written; replies are fed to parse_rpc_line by the test itself.
class RpcClientTest : public ::testing::Test {
 protected:
  void SetUp() override { start({"cat"}); }

  void start(std::vector<std::string> argv) {
    auto child = runtime::testing::spawn_piped(rt_.executor(), std::move(argv));
    ASSERT_TRUE(child) << child.error();
    child_.emplace(std::move(*child));
    client_.emplace(RpcClient::start(rt_.executor(), std::move(*child_->take_stdin())));
    out_.emplace(std::move(*child_->take_stdout()));
  }

  std::string next_line() {
    auto line = rt_.block_on(out_->read_line());
    EXPECT_TRUE(line && *line);
    return line && *line ? **line : std::string();
  }

  // Starts a request on the runtime; `done` counts down when it ends.
  void spawn_request(std::string method, std::chrono::nanoseconds timeout,
                     Result<nlohmann::json>& out, std::latch& done) {
    asio::co_spawn(rt_.executor(), one_request(*client_, std::move(method), timeout, out),
                   [&done](std::exception_ptr) { done.count_down(); });
  }

  bool waiting_for(size_t n) {
    return runtime::testing::eventually([&] { return client_->waiting() == n; }, 5s);
  }

  runtime::Runtime rt_{{.threads = 2}};
  std::optional<runtime::ChildProcess> child_;
  std::optional<RpcClient> client_;
  std::optional<runtime::PipeReader> out_;
};

TEST_F(RpcClientTest, MessagesAreCompactSortedAndNumberedFromOne) {
  Result<nlohmann::json> answer;
  std::latch done(1);
  spawn_request("initialize", 5s, answer, done);
  EXPECT_EQ(next_line(), R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"q":1}})");
  auto sent = client_->send("session/prompt", nlohmann::json::array({1}));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 2);
  EXPECT_EQ(next_line(), R"({"id":2,"jsonrpc":"2.0","method":"session/prompt","params":[1]})");
  ASSERT_TRUE(client_->notify("initialized", nlohmann::json::object()));
  EXPECT_EQ(next_line(), R"({"jsonrpc":"2.0","method":"initialized","params":{}})");
  ASSERT_TRUE(client_->respond(0, {{"decision", "accept"}}));
  EXPECT_EQ(next_line(), R"({"id":0,"jsonrpc":"2.0","result":{"decision":"accept"}})");
  ASSERT_TRUE(client_->respond(5, nullptr));
  EXPECT_EQ(next_line(), R"({"id":5,"jsonrpc":"2.0","result":null})");
  ASSERT_TRUE(client_->respond_error(9, -32601, "This client cannot answer that request yet."));
  EXPECT_EQ(next_line(),
            R"({"error":{"code":-32601,"message":"This client cannot answer that request yet."},)"
            R"("id":9,"jsonrpc":"2.0"})");
  ASSERT_TRUE(send_session_cancel("ses_1", *client_));
  EXPECT_EQ(next_line(),
            R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"ses_1"}})");
  // The reply to the first request ends it; the next request takes 3.
  auto reply = parse_rpc_line(*client_, R"({"id":1,"result":{"ok":true}})");
  ASSERT_TRUE(std::holds_alternative<rpc_line::Reply>(reply));
  EXPECT_TRUE(std::get<rpc_line::Reply>(reply).delivered);
  done.wait();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, nlohmann::json({{"ok", true}}));
  auto third = client_->send("x", nullptr);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, 3);
}

TEST_F(RpcClientTest, WaitingRequestsEndByReplyErrorTimeoutOrExit) {
  Result<nlohmann::json> failed, timed_out, first_gone, second_gone;
  std::latch done(4);
  spawn_request("model/list", 10s, failed, done);
  spawn_request("skills/list", 1s, timed_out, done);
  spawn_request("thread/start", 10s, first_gone, done);
  spawn_request("turn/start", 10s, second_gone, done);
  ASSERT_TRUE(waiting_for(4));
  // The ids follow the order the requests were registered in; find them.
  std::map<std::string, int64_t> ids;
  for (int i = 0; i < 4; ++i) {
    auto line = nlohmann::json::parse(next_line());
    ids[line["method"]] = line["id"];
  }
  // An error whose code is text and which has no message.
  auto error_line = nlohmann::json{{"id", ids["model/list"]}, {"error", {{"code", "x"}}}};
  auto reply = parse_rpc_line(*client_, error_line.dump());
  EXPECT_TRUE(std::get<rpc_line::Reply>(reply).delivered);
  ASSERT_TRUE(waiting_for(3));
  ASSERT_TRUE(waiting_for(2));  // skills/list times out after a second
  // A reply after the time limit finds nobody.
  auto late = nlohmann::json{{"id", ids["skills/list"]}, {"result", 1}};
  EXPECT_FALSE(std::get<rpc_line::Reply>(parse_rpc_line(*client_, late.dump())).delivered);
  client_->fail_pending();
  done.wait();
  EXPECT_EQ(failed.error(), "model/list failed: unknown error (code 0)");
  EXPECT_EQ(timed_out.error(), "skills/list went unanswered for 1s");
  EXPECT_EQ(first_gone.error(), "thread/start was never answered \u2014 the agent exited");
  EXPECT_EQ(second_gone.error(), "turn/start was never answered \u2014 the agent exited");
  EXPECT_EQ(client_->waiting(), 0u);
  // A request after the end finds nobody to answer it, at once.
  auto after = rt_.block_on(client_->request("late", {}, 30s));
  EXPECT_EQ(after.error(), "late was never answered \u2014 the agent exited");
  EXPECT_EQ(client_->waiting(), 0u);
}

TEST_F(RpcClientTest, EveryLineFallsIntoOneClass) {
  using namespace rpc_line;
  struct Case {
    std::string line;
    size_t index;  // RpcLine's alternative
  };
  const std::vector<Case> cases = {
      {R"({"id":3,"method":"item/commandExecution/requestApproval","params":{"a":1}})", 0},
      {R"({"id":3,"method":"m","result":{}})", 0},               // an id and a method: a request
      {R"({"id":"3","method":"turn/started","params":{}})", 1},  // a string id is no id
      {R"({"id":1.5,"method":"x"})", 1},
      {R"({"id":9223372036854775808,"method":"x"})", 1},  // past signed 64 bits
      {R"({"method":"warning"})", 1},
      {R"({"id":77,"result":null})", 2},
      {R"({"id":-4,"error":null})", 2},
      {R"({"result":{}})", 3},
      {R"({"id":"a","error":{}})", 3},
      {R"([1,2])", 4},
      {R"("text")", 4},
      {"not json", 4},
      {R"({"id":1})", 2},
      {R"({})", 4},
      {"{\"method\":\"x\",\"params\":\"\xff\"}", 4},  // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_rpc_line(*client_, c.line).index(), c.index) << c.line;
  }
  auto request = std::get<Request>(parse_rpc_line(*client_, R"({"id":3,"method":"m"})"));
  EXPECT_EQ(request.id, 3);
  EXPECT_EQ(request.method, "m");
  EXPECT_TRUE(request.params.is_null());
  auto note = std::get<Notification>(parse_rpc_line(*client_, R"({"method":"n","params":[1]})"));
  EXPECT_EQ(note.params, nlohmann::json::array({1}));
  auto stray = std::get<Reply>(parse_rpc_line(*client_, R"({"id":-4,"error":null})"));
  EXPECT_EQ(stray.id, -4);
  EXPECT_FALSE(stray.delivered);
}

TEST_F(RpcClientTest, AnErrorReplyKeepsItsCodeAndMessage) {
  Result<nlohmann::json> answer;
  std::latch done(1);
  spawn_request("thread/start", 5s, answer, done);
  ASSERT_TRUE(waiting_for(1));
  (void)parse_rpc_line(*client_, R"({"error":{"code":-32600,"message":"Not initialized"},"id":1})");
  done.wait();
  EXPECT_EQ(answer.error(), "thread/start failed: Not initialized (code -32600)");
}

TEST_F(RpcClientTest, ClosingTheInputWritesWhatIsQueuedThenEndsIt) {
  ASSERT_TRUE(client_->notify("last", nullptr));
  RpcClient copy = *client_;  // every copy's input ends
  copy.close_input();
  EXPECT_EQ(next_line(), R"({"jsonrpc":"2.0","method":"last","params":null})");
  auto end = rt_.block_on(out_->read_line());
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
  EXPECT_EQ(client_->notify("x", {}).error(), "the agent's input pipe is closed");
}

TEST_F(RpcClientTest, AfterTheInputFailsSendingFailsAndRegistersNothing) {
  start({"true"});
  Result<nlohmann::json> last;
  ASSERT_TRUE(runtime::testing::eventually(
      [&] {
        last = rt_.block_on(client_->request("ping", {}, 100ms));
        return !last && last.error() == harness::kInputPipeClosed;
      },
      5s))
      << last.error();
  EXPECT_EQ(client_->waiting(), 0u);
  EXPECT_EQ(client_->send("x", {}).error(), "the agent's input pipe is closed");
  EXPECT_EQ(client_->notify("x", {}).error(), "the agent's input pipe is closed");
  EXPECT_EQ(client_->respond(1, {}).error(), "the agent's input pipe is closed");
}

}  // namespace
}  // namespace nolm::codex
