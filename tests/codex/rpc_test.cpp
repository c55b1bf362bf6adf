#include "harness/codex/rpc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <functional>
#include <latch>
#include <ostream>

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

// A request's line is written without building the whole message: it is
// the message object's dump, and text that is not UTF-8 fails as that dump
// fails, sending nothing.
TEST_F(RpcClientTest, ARequestLineIsTheMessageObjectsDump) {
  struct Case {
    std::string method;
    nlohmann::json params;
  };
  const std::vector<Case> cases = {
      {"thread/start", {{"cwd", "/w"}, {"b", {1, 2.5, nullptr}}, {"a", "é\n\"q\""}}},
      {"m", nullptr},
      {"quote\"and\\back\u00e9", nlohmann::json::array()},
      {"ctl\x01\x7f", {{"k", 0}}},
      {"m", {{"text", "bad \xff byte"}}},
      {"bad \xc3", {{"k", 1}}},
      // Lines after a failed one and after a very long one come out whole.
      {"after/failure", {{"k", 2}}},
      {"long", {{"text", std::string(100000, 'x')}}},
      {"after/long", {{"k", 3}}},
  };
  for (const auto& c : cases) {
    auto whole = [&](int64_t id) {
      return nlohmann::json{
          {"id", id}, {"jsonrpc", "2.0"}, {"method", c.method}, {"params", c.params}};
    };
    auto sent = client_->send(c.method, c.params);
    if (sent) {
      EXPECT_EQ(next_line(), whole(*sent).dump()) << c.method;
      continue;
    }
    try {
      (void)whole(0).dump();
      ADD_FAILURE() << "the dump did not fail: " << c.method;
    } catch (const nlohmann::json::exception& e) {
      EXPECT_EQ(sent.error(), e.what());
    }
  }
  // Nothing of the failed ones was written.
  ASSERT_TRUE(client_->notify("last", nullptr));
  EXPECT_EQ(next_line(), R"({"jsonrpc":"2.0","method":"last","params":null})");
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
  // After the end the agent's input is closed: a request fails at once and
  // registers nothing, and so does every other send.
  auto after = rt_.block_on(client_->request("late", {}, 30s));
  EXPECT_EQ(after.error(), "the agent's input pipe is closed");
  EXPECT_EQ(client_->waiting(), 0u);
  EXPECT_EQ(client_->send("late/send", {}).error(), "the agent's input pipe is closed");
  EXPECT_EQ(client_->notify("late/note", {}).error(), "the agent's input pipe is closed");
  EXPECT_EQ(client_->respond(7, {}).error(), "the agent's input pipe is closed");
  EXPECT_EQ(client_->respond_error(7, -1, "x").error(), "the agent's input pipe is closed");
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

// What one line does to a client whose one request (id 1) waits: the
// line's class, its reply's id and delivery, and how the request ended.
struct LineOutcome {
  size_t index = 0;
  int64_t id = 0;
  bool delivered = false;
  std::string answer;
  bool operator==(const LineOutcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const LineOutcome& o) {
  return out << "{class " << o.index << ", id " << o.id << ", delivered " << o.delivered << ", "
             << o.answer << "}";
}

// A reply's line is only classified by the reader and read by its waiter:
// every line ends up exactly as when the reader reads it whole first.
TEST_F(RpcClientTest, AReplyReadByItsWaiterEndsAsALineReadWhole) {
  using Route = std::function<RpcLine(const RpcClient&, const std::string&)>;
  auto outcome_of = [&](const std::string& line, const Route& route) {
    auto child = runtime::testing::spawn_piped(rt_.executor(), {"cat"});
    EXPECT_TRUE(child) << child.error();
    auto client = RpcClient::start(rt_.executor(), std::move(*child->take_stdin()));
    Result<nlohmann::json> answer;
    std::latch done(1);
    asio::co_spawn(rt_.executor(), one_request(client, "m", 30s, answer),
                   [&done](std::exception_ptr) { done.count_down(); });
    EXPECT_TRUE(runtime::testing::eventually([&] { return client.waiting() == 1; }, 5s));
    auto routed = route(client, line);
    client.fail_pending();  // ends the request if the line did not
    done.wait();
    client.close_input();
    LineOutcome out{.index = routed.index()};
    if (auto* reply = std::get_if<rpc_line::Reply>(&routed)) {
      out.id = reply->id;
      out.delivered = reply->delivered;
    }
    out.answer = answer ? "value " + answer->dump() : "error " + answer.error();
    return out;
  };
  const Route by_id = [](const RpcClient& client, const std::string& line) {
    return parse_rpc_line(client, line);
  };
  const Route whole = [](const RpcClient& client, const std::string& line) {
    return route_rpc_value(client, nlohmann::json::parse(line, nullptr, false));
  };
  // Read on the threads the waiter goes on, where the reader reads a reply
  // whole itself.
  const Route on_waiters_threads = [&](const RpcClient& client, const std::string& line) {
    return rt_.block_on(
        [&]() -> asio::awaitable<RpcLine> { co_return parse_rpc_line(client, line); }());
  };
  std::string deep = R"({"id":1,"result":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  struct Case {
    std::string line;
    size_t index;  // RpcLine's alternative
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"result":{"ok":true}})", 2},
      {R"({"result":[1,{"id":7}],"id":1})", 2},  // an id further in is not the reply's
      {R"({"id":1,"error":{"code":-32600,"message":"Not initialized"}})", 2},
      {R"({"id":1,"error":{"code":"x"}})", 2},
      {R"({"id":1,"error":null,"result":5})", 2},
      {R"({"id":1})", 2},
      {R"({"id":2,"result":1})", 2},  // nobody waits on 2
      {R"({"id":-0,"result":1})", 2},
      {R"({"id":"1","result":1})", 3},
      {R"({"id":1.0,"result":1})", 3},
      {R"({"id":1e0,"result":1})", 3},
      {R"({"id":9223372036854775808,"result":1})", 3},
      {R"({"id":18446744073709551616,"result":1})", 3},
      {R"({"id":"x","id":1,"result":2})", 2},  // the last "id" counts
      {R"({"id":1,"id":"x","result":2})", 3},
      {R"({"id":1,"id":{"a":1},"result":2})", 3},
      {R"({"i\u0064":1,"result":"escaped key"})", 2},
      {R"({"id":1,"result":1,"method":"m"})", 0},
      {R"({"id":1,"\u006dethod":"m"})", 0},
      {R"({"id":1,"method":5,"result":1})", 2},  // a method that is no text
      {R"(  {"id":1,"result":"a\u0000b \u00e9 é"}  )", 2},
      {deep, 2},
      {"{\"id\":1,\"result\":\"\xff\"}", 4},  // not UTF-8
      {"{\"id\":1,\"result\":\"\xed\xa0\x80\"}", 4},
      {R"({"id":1,"result":"\ud800"})", 4},  // half a surrogate pair
      {R"({"id" : 1,"result":"\"id\":2"})", 2},
      {R"({"a":"\\","id":1,"result":1})", 2},
      {R"({"id":1,"result":"unended})", 4},
      {R"({"id":1,"result":[1})", 4},
      {"{\"id\":1,\"result\":\"tab\traw\"}", 4},
      {R"({"id":1,"result":1e400})", 4},
      {R"({"id":1,"result":01})", 4},
      {R"({"id":1,"result":1,})", 4},
      {R"({"id":1 "result":1})", 4},
      {R"({"id":1,"result":1} x)", 4},
      {R"({"id":1,"result":1}{"id":1})", 4},
      {deep.substr(0, deep.size() - 1), 4},
      {R"([{"id":1,"result":1}])", 4},
      {"1", 4},
      {"", 4},
  };
  for (const auto& c : cases) {
    auto read_by_id = outcome_of(c.line, by_id);
    EXPECT_EQ(read_by_id, outcome_of(c.line, whole)) << c.line.substr(0, 80);
    EXPECT_EQ(read_by_id, outcome_of(c.line, on_waiters_threads)) << c.line.substr(0, 80);
    EXPECT_EQ(read_by_id.index, c.index) << c.line.substr(0, 80);
  }
  EXPECT_EQ(outcome_of(R"({"id":1,"result":{"ok":true}})", by_id).answer, R"(value {"ok":true})");
  EXPECT_EQ(
      outcome_of(R"({"id":1,"error":{"code":-32600,"message":"Not initialized"}})", by_id).answer,
      "error m failed: Not initialized (code -32600)");
}

// Many requests wait while their replies are read on another thread, some
// as their deadlines pass: each request ends once, with its own answer or
// its timeout, and a reply counts as delivered exactly when it was taken.
TEST_F(RpcClientTest, RepliesReadWhileTheirRequestsTimeOutEndEachRequestOnce) {
  constexpr size_t kRequests = 2000;
  std::vector<Result<nlohmann::json>> answers(kRequests);
  std::latch done(kRequests);
  for (size_t i = 0; i < kRequests; ++i) {
    // Every fourth has a deadline about when its reply is read.
    auto timeout = i % 4 == 0 ? std::chrono::milliseconds(20 + i % 100) : 30s;
    spawn_request("m" + std::to_string(i), timeout, answers[i], done);
  }
  // Ids follow the order of registration, not of spawning: read them back.
  std::vector<std::pair<int64_t, std::string>> sent;
  for (size_t i = 0; i < kRequests; ++i) {
    auto line = nlohmann::json::parse(next_line());
    sent.emplace_back(line["id"], line["method"]);
  }
  std::ranges::sort(sent);
  size_t delivered = 0;
  for (size_t k = 0; k < kRequests; ++k) {
    // From the back and the front in turn, so replies come out of order.
    const auto& [id, method] = sent[k % 2 ? k / 2 : kRequests - 1 - k / 2];
    auto line = nlohmann::json{{"id", id}, {"result", {{"method", method}}}}.dump();
    delivered += std::get<rpc_line::Reply>(parse_rpc_line(*client_, line)).delivered ? 1 : 0;
  }
  done.wait();
  size_t answered = 0;
  for (size_t i = 0; i < kRequests; ++i) {
    const std::string method = "m" + std::to_string(i);
    if (answers[i]) {
      ++answered;
      EXPECT_EQ((*answers[i])["method"], method);
    } else {
      EXPECT_EQ(answers[i].error(), method + " went unanswered for 0s");
    }
  }
  EXPECT_EQ(answered, delivered);
  EXPECT_GE(answered, kRequests * 3 / 4);
  EXPECT_EQ(client_->waiting(), 0u);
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
