#include "harness/rpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "harness/echo_client.h"
#include "harness/jsonl.h"
#include "runtime/piped_child.h"
#include "runtime/runtime.h"
#include "runtime/support.h"
#include "store/data_dir.h"
#include "store/secret_masking.h"
#include "support/eventually.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace nolm::harness {
namespace {

// The fake agent, built beside this program.
const std::string kEchoAgent = nolm::testing::built_program(NOLM_FAKE_ECHO_AGENT);

using namespace std::chrono_literals;
using nolm::testing::eventually;
using nolm::testing::read_file;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;
using testing::EchoClient;
using testing::jsonl;
using testing::Pending;

asio::awaitable<void> one_request(EchoClient& client, std::string method, size_t n,
                                  std::chrono::nanoseconds timeout, Result<nlohmann::json>& out) {
  nlohmann::json params = {{"n", n}};
  out = co_await client.request(std::move(method), std::move(params), timeout);
}

// One request of the racing tests ended by its reply or its (zero-second)
// timeout, or neither.
void tally(const Result<nlohmann::json>& reply, uint64_t id, std::atomic<int>& answered,
           std::atomic<int>& timed_out, std::atomic<int>& wrong) {
  if (reply && *reply == id) {
    answered.fetch_add(1);
  } else if (!reply && reply.error() == "m went unanswered for 0s") {
    timed_out.fetch_add(1);
  } else {
    wrong.fetch_add(1);
  }
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::forget_data_dir_for_tests();
    forget_reported_parse_failures_for_tests();
  }
  void TearDown() override { store::forget_data_dir_for_tests(); }

  std::unique_ptr<EchoClient> start(std::string program = kEchoAgent) {
    auto client = EchoClient::start(rt_, std::move(program));
    EXPECT_TRUE(client) << client.error();
    return std::move(*client);
  }

  // Starts one request per method at once and waits for them all.
  std::vector<Result<nlohmann::json>> concurrently(EchoClient& client,
                                                   const std::vector<std::string>& methods,
                                                   std::chrono::nanoseconds timeout,
                                                   const std::function<void()>& meanwhile = {}) {
    std::vector<Result<nlohmann::json>> results(methods.size());
    std::latch done(static_cast<std::ptrdiff_t>(methods.size()));
    for (size_t i = 0; i < methods.size(); ++i) {
      asio::co_spawn(rt_.executor(), one_request(client, methods[i], i, timeout, results[i]),
                     [&done](std::exception_ptr) { done.count_down(); });
    }
    if (meanwhile) meanwhile();
    done.wait();
    return results;
  }

  TempDir home_;
  ScopedEnv nolm_home_{"NOLM_HOME", home_.path().c_str()};
  runtime::Runtime rt_{{.threads = 4}};
};

TEST_F(TransportTest, TenThousandConcurrentRequestsEachGetTheirOwnReply) {
  auto client = start();
  std::vector<std::string> methods(10000, "echo");
  auto results = concurrently(*client, methods, 60s);
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i]) << i << ": " << results[i].error();
    ASSERT_EQ((*results[i])["n"], i);
  }
  EXPECT_EQ(client->pending->size(), 0u);
}

TEST_F(TransportTest, ErrorAnswersTimeoutsAndExitsGiveTheirTexts) {
  auto client = start();
  auto failed = rt_.block_on(client->request("fail", {}, 5s));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "fail failed: no such method (code -32601)");

  auto silent = rt_.block_on(client->request("silent", {}, 1500ms));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "silent went unanswered for 1s");
  EXPECT_EQ(client->pending->size(), 0u) << "a timed-out request leaves no entry";

  // The agent exits while three requests wait: each names its own method.
  auto waiting = concurrently(*client, {"silent/a", "silent/b", "silent/c"}, 30s, [&] {
    ASSERT_TRUE(eventually([&] { return client->pending->size() == 3; }));
    auto exit = rt_.block_on(client->request("exit", {}, 30s));
    EXPECT_EQ(exit.error(), "exit was never answered \u2014 the agent exited");
  });
  for (size_t i = 0; i < waiting.size(); ++i) {
    ASSERT_FALSE(waiting[i]);
    EXPECT_EQ(waiting[i].error(), std::string("silent/") + char('a' + i) +
                                      " was never answered \u2014 the agent exited");
  }
  // A request after the end of the agent's output fails at once. This
  // client writes before it looks at the table, so a writer that has already
  // met the closed pipe refuses the line first.
  const auto asked = std::chrono::steady_clock::now();
  auto late = rt_.block_on(client->request("late", {}, 30s));
  ASSERT_FALSE(late);
  EXPECT_THAT(late.error(), ::testing::AnyOf("late was never answered \u2014 the agent exited",
                                             std::string(kInputPipeClosed)));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_EQ(client->pending->size(), 0u);
}

// Waits with assorted timeouts share one timer: each expires at its own
// deadline, not before it and not much after, whatever order they came in,
// and a long wait beside them is answered.
TEST_F(TransportTest, WaitsWithAssortedTimeoutsEachExpireAtTheirOwnDeadline) {
  auto client = start();
  const std::vector<std::chrono::milliseconds> timeouts = {900ms, 60ms,  400ms, 60ms,  1200ms,
                                                           150ms, 900ms, 10ms,  400ms, 250ms};
  struct Outcome {
    Result<nlohmann::json> result;
    std::chrono::steady_clock::duration took{};
  };
  std::vector<Outcome> outcomes(timeouts.size());
  std::latch done(static_cast<std::ptrdiff_t>(timeouts.size()));
  auto timed = [&](size_t i) -> asio::awaitable<void> {
    const auto asked = std::chrono::steady_clock::now();
    outcomes[i].result = co_await client->request("silent", nlohmann::json::object(), timeouts[i]);
    outcomes[i].took = std::chrono::steady_clock::now() - asked;
    done.count_down();
  };
  for (size_t i = 0; i < timeouts.size(); ++i)
    asio::co_spawn(rt_.executor(), timed(i), asio::detached);
  // Answered while the others wait and expire around it.
  auto answered = rt_.block_on(client->request("late", {{"delay_ms", 500}}, 30s));
  ASSERT_TRUE(answered) << answered.error();
  done.wait();
  for (size_t i = 0; i < timeouts.size(); ++i) {
    ASSERT_FALSE(outcomes[i].result) << i;
    EXPECT_EQ(outcomes[i].result.error(), unanswered_message("silent", timeouts[i])) << i;
    EXPECT_GE(outcomes[i].took, timeouts[i]) << i;
    EXPECT_LT(outcomes[i].took, timeouts[i] + 2s) << i;
  }
  EXPECT_EQ(client->pending->size(), 0u);
}

// Replies that come as their requests time out: each request ends once,
// either answered or timed out, and each reply of a timed-out one is a
// stray line in the log, never a reply to another request.
TEST_F(TransportTest, RepliesRacingTheirTimeoutsEndEachRequestOnce) {
  auto client = start();
  constexpr size_t kRequests = 80;
  std::vector<Result<nlohmann::json>> results(kRequests);
  // Each answer comes 20 ms after the agent reads its request: after, about
  // at or before the deadline (10, 20, 30 or 40 ms); a late one is still
  // being answered while the next request goes out.
  for (size_t i = 0; i < kRequests; ++i) {
    results[i] = rt_.block_on(client->request("late", {{"delay_ms", 20}, {"n", i}},
                                              std::chrono::milliseconds(10 + 10 * (i % 4))));
  }
  size_t timed_out = 0;
  for (size_t i = 0; i < kRequests; ++i) {
    if (results[i]) {
      EXPECT_EQ((*results[i])["n"], i);
    } else {
      EXPECT_EQ(results[i].error(), "late went unanswered for 0s") << i;
      ++timed_out;
    }
  }
  // Every answer has come back once this one has.
  auto last = rt_.block_on(client->request("echo", {}, 30s));
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(client->pending->size(), 0u);
  auto log = home_ / "parse_failures.jsonl";
  ASSERT_TRUE(eventually([&] { return jsonl(read_file(log)).size() == timed_out; }))
      << jsonl(read_file(log)).size() << " stray lines for " << timed_out << " timeouts";
  for (const auto& record : jsonl(read_file(log))) EXPECT_EQ(record["stage"], "stray_response");
}

TEST_F(TransportTest, WholeSecondsOfTheTimeoutAreShown) {
  EXPECT_EQ(unanswered_message("initialize", 2500ms), "initialize went unanswered for 2s");
  EXPECT_EQ(unanswered_message("x", 999ms), "x went unanswered for 0s");
  EXPECT_FALSE(deadline_after(std::chrono::nanoseconds::max()).has_value());
}

TEST_F(TransportTest, LateRepliesAndUnreadableLinesGoToTheParseFailureLog) {
  auto client = start();
  auto late = rt_.block_on(client->request("late", {{"delay_ms", 600}}, 200ms));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "late went unanswered for 0s");
  auto garbage = rt_.block_on(client->request("garbage", {{"k", 1}}, 5s));
  ASSERT_TRUE(garbage) << garbage.error();
  EXPECT_EQ((*garbage)["k"], 1);

  auto log = home_ / "parse_failures.jsonl";
  ASSERT_TRUE(eventually([&] { return jsonl(read_file(log)).size() == 2; }));
  auto records = jsonl(read_file(log));
  EXPECT_EQ(records[0]["stage"], "stray_response");
  EXPECT_EQ(records[0]["detail"], "no caller waiting on id 1");
  EXPECT_EQ(records[1]["stage"], "parse");
  EXPECT_EQ(records[1]["raw"], "this is not json {");
  EXPECT_EQ(records[1]["sessionId"], "echo-session");
}

TEST_F(TransportTest, LinesFromManyTasksArriveWholeAndInQueueOrder) {
  // cat hands every line back as written; the reader sees no reply ids, so
  // the lines come back through the parse-failure log.
  auto child = runtime::testing::spawn_cat(rt_.executor(), false);
  ASSERT_TRUE(child) << child.error();
  auto sender = spawn_stdin_writer(rt_.executor(), std::move(*child->take_stdin()));
  auto out = std::move(*child->take_stdout());
  std::string big(100000, 'x');
  std::thread a([&] {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(queue_json_line(sender, {{"a", i}, {"pad", big}}));
  });
  std::thread b([&] {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(queue_json_line(sender, {{"b", i}}));
  });
  a.join();
  b.join();
  int next_a = 0, next_b = 0;
  for (int n = 0; n < 400; ++n) {
    auto line = rt_.block_on(out.read_line());
    ASSERT_TRUE(line && *line);
    auto message = nlohmann::json::parse(**line);
    if (message.contains("a")) {
      ASSERT_EQ(message["a"], next_a++);
      ASSERT_EQ(message["pad"].get<std::string>().size(), big.size());
    } else {
      ASSERT_EQ(message["b"], next_b++);
    }
  }
  EXPECT_EQ(next_a, 200);
  EXPECT_EQ(next_b, 200);

  // Dropping the last sender ends the writer and closes the agent's input.
  { auto gone = std::move(sender); }
  auto end = rt_.block_on(out.read_line());
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

// Lines sent from the writer's own loop, from the shared threads and from
// plain threads all go through the one writer: every line arrives whole,
// each sender's in order.
TEST_F(TransportTest, LinesSentOnAndBesideTheWritersLoopKeepTheirOrder) {
  auto loop = rt_.loop_executor();
  auto child = runtime::testing::spawn_cat(loop, false);
  ASSERT_TRUE(child) << child.error();
  auto sender = spawn_stdin_writer(loop, std::move(*child->take_stdin()));
  auto out = std::move(*child->take_stdout());
  constexpr int kLines = 300;
  auto sends = [&sender](std::string who, bool pad) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < kLines; ++i) {
      nlohmann::json line = {{"who", who}, {"n", i}};
      if (pad && i % 7 == 0) line["pad"] = std::string(70000, 'x');
      EXPECT_TRUE(queue_json_line(sender, line));
      // Lets the other tasks of the executor send between two lines.
      if (i % 3 == 0) co_await asio::post(executor, asio::use_awaitable);
    }
  };
  std::latch done(5);
  auto count_down = [&done](std::exception_ptr) { done.count_down(); };
  asio::co_spawn(loop, sends("loop-a", true), count_down);
  asio::co_spawn(loop, sends("loop-b", false), count_down);
  asio::co_spawn(rt_.executor(), sends("shared-a", true), count_down);
  asio::co_spawn(rt_.executor(), sends("shared-b", false), count_down);
  std::thread plain([&] {
    for (int i = 0; i < kLines; ++i)
      EXPECT_TRUE(queue_json_line(sender, {{"who", "plain"}, {"n", i}}));
    done.count_down();
  });
  std::map<std::string, int> next;
  for (int n = 0; n < 5 * kLines; ++n) {
    auto line = rt_.block_on(out.read_line());
    ASSERT_TRUE(line && *line) << n;
    auto message = nlohmann::json::parse(**line);
    auto who = message["who"].get<std::string>();
    ASSERT_EQ(message["n"], next[who]++) << who;
    if (message.contains("pad")) {
      ASSERT_EQ(message["pad"].get<std::string>().size(), 70000u);
    }
  }
  plain.join();
  done.wait();
  for (const auto& who : {"loop-a", "loop-b", "shared-a", "shared-b", "plain"})
    EXPECT_EQ(next[who], kLines) << who;
  sender.close();
  auto end = rt_.block_on(out.read_line());
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

TEST_F(TransportTest, AfterAWriteErrorQueueingFailsAndLeavesNoEntry) {
  auto client = start();
  (void)rt_.block_on(client->request("exit", {}, 30s));
  ASSERT_TRUE(eventually([&] { return client->reader_done->load(); }));
  // The first lines after the exit may still be queued; the write that
  // meets the closed pipe ends the writer and every later send fails.
  Result<nlohmann::json> last;
  ASSERT_TRUE(eventually([&] {
    last = rt_.block_on(client->request("echo", {}, 100ms));
    return !last && last.error() == kInputPipeClosed;
  })) << last.error();
  EXPECT_EQ(client->pending->size(), 0u);
  auto again = queue_json_line(*client->sender, {{"x", 1}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "the agent's input pipe is closed");
}

// Threads sending while the agent exits: every line is taken or fails with
// the closed pipe, and once one thread's send has failed none of its later ones is taken.
TEST_F(TransportTest, SendsRacingTheAgentsExitAreTakenOrRefusedForGood) {
  auto client = start();
  constexpr int kThreads = 4;
  std::atomic<bool> go{false};
  std::vector<int> refused_at(kThreads, -1);
  std::vector<int> taken_after(kThreads, 0);
  std::vector<std::thread> threads;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; std::chrono::steady_clock::now() < give_up; ++i) {
        auto sent = queue_json_line(*client->sender,
                                    {{"id", 0}, {"method", "silent"}, {"params", {{"t", t}}}});
        if (i % 10 == 0) std::this_thread::sleep_for(20us);  // a pace the agent keeps up with
        if (sent) {
          if (refused_at[t] >= 0) ++taken_after[t];
          continue;
        }
        EXPECT_EQ(sent.error(), kInputPipeClosed);
        if (refused_at[t] < 0) refused_at[t] = i;
        if (i > refused_at[t] + 100) break;
      }
    });
  }
  go.store(true);
  std::this_thread::sleep_for(20ms);
  auto exit = rt_.block_on(client->request("exit", {}, 30s));
  for (auto& thread : threads) thread.join();
  ASSERT_FALSE(exit);
  EXPECT_EQ(exit.error(), "exit was never answered \u2014 the agent exited");
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_GE(refused_at[t], 0) << t;
    EXPECT_EQ(taken_after[t], 0) << t;
  }
  EXPECT_EQ(client->pending->size(), 0u);
}

// A request loop whose waiter the reader resumes inside itself sends its
// next request from there, while the agent exits: the loop ends with the
// exit's text or the closed pipe, nothing waits for ever, no entry is left.
TEST_F(TransportTest, ARequestLoopResumedInsideTheReaderMeetsTheAgentsExit) {
  auto started = EchoClient::start(rt_, kEchoAgent, {}, Resume::at_once);
  ASSERT_TRUE(started) << started.error();
  auto& client = **started;
  std::atomic<int> answered{0};
  std::atomic<bool> ended{false};
  std::string last_error;
  auto loop = [&]() -> asio::awaitable<void> {
    for (int n = 0;; ++n) {
      nlohmann::json params = {{"n", n}};
      auto reply = co_await client.request(std::string("echo"), std::move(params), 30s);
      if (!reply) {
        last_error = reply.error();
        break;
      }
      EXPECT_EQ((*reply)["n"], n);
      answered.fetch_add(1);
    }
  };
  asio::co_spawn(rt_.executor(), loop(), [&](std::exception_ptr) { ended.store(true); });
  ASSERT_TRUE(eventually([&] { return answered.load() >= 300; }));
  ASSERT_TRUE(queue_json_line(*client.sender, {{"id", 0}, {"method", "exit"}}));
  ASSERT_TRUE(eventually([&] { return ended.load(); })) << answered.load() << " answered";
  EXPECT_TRUE(last_error == "echo was never answered \u2014 the agent exited" ||
              last_error == kInputPipeClosed)
      << last_error;
  EXPECT_EQ(client.pending->size(), 0u);
}

// Replies handed over from a reader on the runtime, later or at once, while
// each waiter registers its next request and deadlines fall: each request
// ends once, with its own value or its timeout, a reply counts as delivered
// exactly when its waiter took it, and a waiter resumed inside the reader
// can take the table again for its next request.
TEST_F(TransportTest, RepliesFromTheReaderRaceTimeoutsAndTheWaitersNextRequests) {
  for (Resume how : {Resume::later, Resume::at_once}) {
    SCOPED_TRACE(how == Resume::at_once ? "at once" : "later");
    Pending pending;
    constexpr int kWaiters = 8, kEach = 400;
    std::mutex lock;
    std::vector<uint64_t> registered;  // guarded by lock
    std::atomic<int> waiting{kWaiters};
    std::atomic<int> answered{0}, timed_out{0}, wrong{0};
    std::atomic<int> delivered{0};
    const std::chrono::nanoseconds timeouts[] = {0ns, 20us, 300us, 30s};
    auto waiter = [&](int w) -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        const uint64_t id = static_cast<uint64_t>(w * kEach + i + 1);
        auto receiver = pending.register_id(id);
        {
          std::lock_guard guard(lock);
          registered.push_back(id);
        }
        auto reply = co_await await_reply(pending, id, std::move(receiver), std::string("m"),
                                          std::string("the agent"), timeouts[(w + i) % 4]);
        tally(reply, id, answered, timed_out, wrong);
      }
      waiting.fetch_sub(1);
    };
    auto reader = [&]() -> asio::awaitable<void> {
      std::vector<uint64_t> taken;
      while (waiting.load() > 0) {
        {
          std::lock_guard guard(lock);
          taken.swap(registered);
        }
        for (uint64_t id : taken) {
          if (pending.resolve(id, nlohmann::json(id), how)) delivered.fetch_add(1);
        }
        taken.clear();
        auto executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);
      }
    };
    std::latch done(kWaiters + 1);
    auto count_down = [&done](std::exception_ptr) { done.count_down(); };
    asio::co_spawn(rt_.executor(), reader(), count_down);
    for (int w = 0; w < kWaiters; ++w) asio::co_spawn(rt_.executor(), waiter(w), count_down);
    done.wait();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(answered.load() + timed_out.load(), kWaiters * kEach);
    EXPECT_EQ(delivered.load(), answered.load());
    EXPECT_GE(answered.load(), kWaiters * kEach / 4);
    EXPECT_EQ(pending.size(), 0u);
  }
}

// Replies handed over by another thread right at their requests' deadlines,
// while each waiter goes on to its next request and takes a slot that may be
// one just given back: each request ends once, with its own value or its
// timeout, and a reply counts as delivered exactly when its waiter took it.
// A slot reused before both sides let go would carry a reply into a later
// request.
TEST_F(TransportTest, RepliesRightAtTheirDeadlinesEndEachRequestOnce) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    std::chrono::microseconds timeout;
    Resume how;
  };
  const Case cases[] = {{"200us, later", 200us, Resume::later},
                        {"1ms, at once", 1ms, Resume::at_once}};
  const std::chrono::microseconds offsets[] = {-100us, -20us, 0us, 20us, 100us};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pending pending;
    constexpr int kWaiters = 6, kEach = 300;
    struct Asked {
      uint64_t id;
      Clock::time_point due;
    };
    std::mutex lock;
    std::deque<Asked> asked;  // guarded by lock
    std::atomic<int> waiting{kWaiters};
    std::atomic<int> answered{0}, timed_out{0}, wrong{0}, delivered{0};
    auto waiter = [&](int w) -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        const uint64_t id = static_cast<uint64_t>(w * kEach + i + 1);
        auto receiver = pending.register_id(id);
        {
          std::lock_guard guard(lock);
          asked.push_back({id, Clock::now() + c.timeout + offsets[(w + i) % 5]});
        }
        auto reply = co_await await_reply(pending, id, std::move(receiver), std::string("m"),
                                          std::string("the agent"), c.timeout);
        tally(reply, id, answered, timed_out, wrong);
      }
      waiting.fetch_sub(1);
    };
    std::thread resolver([&] {
      for (;;) {
        std::optional<Asked> next;
        {
          std::lock_guard guard(lock);
          if (!asked.empty()) {
            next = asked.front();
            asked.pop_front();
          }
        }
        if (!next) {
          if (waiting.load() == 0) return;
          std::this_thread::yield();
          continue;
        }
        while (Clock::now() < next->due) std::this_thread::yield();
        if (pending.resolve(next->id, nlohmann::json(next->id), c.how)) delivered.fetch_add(1);
      }
    });
    std::latch done(kWaiters);
    for (int w = 0; w < kWaiters; ++w)
      asio::co_spawn(rt_.executor(), waiter(w), [&done](std::exception_ptr) { done.count_down(); });
    done.wait();
    resolver.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(answered.load() + timed_out.load(), kWaiters * kEach);
    EXPECT_EQ(delivered.load(), answered.load());
    EXPECT_GT(answered.load(), 0);
    EXPECT_GT(timed_out.load(), 0);
    EXPECT_EQ(pending.size(), 0u);
  }
}

// The agent's output ends while waiters keep registering, some answered at
// once and the rest parked: every waiter ends, each request with its own
// value or the exit's text, and no request made after that waits.
TEST_F(TransportTest, TheEndOfOutputWhileRequestsAreMadeAndParkedEndsEveryOne) {
  for (std::chrono::microseconds after : {0us, 200us, 3000us}) {
    SCOPED_TRACE(std::to_string(after.count()) + "us");
    Pending pending;
    constexpr int kWaiters = 8;
    std::mutex lock;
    std::vector<uint64_t> to_answer;  // guarded by lock
    std::atomic<uint64_t> ids{1};
    std::atomic<int> ended{0}, answered{0}, never{0}, wrong{0}, delivered{0};
    auto waiter = [&]() -> asio::awaitable<void> {
      for (;;) {
        const uint64_t id = ids.fetch_add(1);
        auto receiver = pending.register_id(id);
        if (id % 3 == 0) {
          std::lock_guard guard(lock);
          to_answer.push_back(id);
        }
        auto reply = co_await await_reply(pending, id, std::move(receiver), std::string("m"),
                                          std::string("the agent"), 30s);
        if (reply && *reply == id) {
          answered.fetch_add(1);
          continue;
        }
        if (!reply && reply.error() == "m was never answered \u2014 the agent exited") {
          never.fetch_add(1);
        } else {
          wrong.fetch_add(1);
        }
        break;
      }
      ended.fetch_add(1);
    };
    std::atomic<bool> stop{false};
    std::thread resolver([&] {
      std::vector<uint64_t> taken;
      while (!stop.load()) {
        {
          std::lock_guard guard(lock);
          taken.swap(to_answer);
        }
        for (uint64_t id : taken) {
          if (pending.resolve(id, nlohmann::json(id))) delivered.fetch_add(1);
        }
        taken.clear();
        std::this_thread::yield();
      }
    });
    for (int w = 0; w < kWaiters; ++w) asio::co_spawn(rt_.executor(), waiter(), asio::detached);
    ASSERT_TRUE(eventually([&] { return pending.size() >= kWaiters; }));
    std::this_thread::sleep_for(after);
    pending.fail_all();
    const bool all_ended = eventually([&] { return ended.load() == kWaiters; });
    stop.store(true);
    resolver.join();
    ASSERT_TRUE(all_ended) << ended.load() << " of " << kWaiters << " waiters ended";
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(never.load(), kWaiters);
    EXPECT_EQ(delivered.load(), answered.load());
    EXPECT_EQ(pending.size(), 0u);
    auto late = pending.register_id(ids.fetch_add(1));
    auto never_answered = rt_.block_on(await_reply(pending, uint64_t{0}, std::move(late),
                                                   std::string("m"), std::string("pi"), 30s));
    EXPECT_EQ(never_answered.error(), "m was never answered \u2014 pi exited");
  }
}

// One thread resolves a request while another drops its receiver or
// registers its id again, and a second request of the same round must still
// get its own reply: a reply lands in at most one waiter, and never in a
// request that reused the slot.
TEST_F(TransportTest, AReplyRacingADroppedReceiverOrTheIdRegisteredAgain) {
  enum class Race { dropped, registered_again };
  for (Race race : {Race::dropped, Race::registered_again}) {
    SCOPED_TRACE(race == Race::dropped ? "receiver dropped" : "id registered again");
    Pending pending;
    constexpr int kRounds = 2000;
    std::barrier step(2);
    std::atomic<bool> resolved{false};
    std::thread resolver([&] {
      for (int r = 0; r < kRounds; ++r) {
        step.arrive_and_wait();  // both requests registered
        const uint64_t id = 2 * static_cast<uint64_t>(r) + 1;
        resolved.store(pending.resolve(id, nlohmann::json(id)));
        EXPECT_TRUE(pending.resolve(id + 1, nlohmann::json(id + 1))) << r;
        step.arrive_and_wait();  // round over
      }
    });
    auto take = [&](uint64_t id, ReplyReceiver<Pending::Reply> receiver) {
      return rt_.block_on(await_reply(pending, id, std::move(receiver), std::string("m"),
                                      std::string("the agent"), 0s));
    };
    for (int r = 0; r < kRounds; ++r) {
      const uint64_t id = 2 * static_cast<uint64_t>(r) + 1;
      std::optional<ReplyReceiver<Pending::Reply>> first(pending.register_id(id));
      auto second = pending.register_id(id + 1);
      step.arrive_and_wait();
      std::optional<ReplyReceiver<Pending::Reply>> again;
      if (race == Race::dropped) {
        first.reset();
      } else {
        again.emplace(pending.register_id(id));
      }
      step.arrive_and_wait();
      auto other = take(id + 1, std::move(second));
      ASSERT_TRUE(other) << r << ": " << other.error();
      ASSERT_EQ(*other, id + 1) << r;
      if (race == Race::registered_again) {
        ASSERT_TRUE(resolved.load()) << r;  // a receiver was there either way
        auto older = take(id, std::move(*first));
        auto newer = take(id, std::move(*again));
        ASSERT_NE(older.has_value(), newer.has_value()) << r;
        EXPECT_EQ(older ? *older : *newer, id) << r;
        EXPECT_EQ(
            (older ? newer : older).error(),
            older ? "m went unanswered for 0s" : "m was never answered \u2014 the agent exited")
            << r;
      }
      ASSERT_EQ(pending.size(), 0u) << r;
    }
    resolver.join();
  }
}

// Ids that share a place in the index, or sit in a run of others, are each
// found while others come and go around them, as a map of the same steps
// says; increasing numbers, numbers a power of two apart, and pi's texts.
TEST(ReplyIndex, IdsThatShareAPlaceAreFoundWhileOthersComeAndGo) {
  auto run = [](auto make_id) {
    using Id = decltype(make_id(0));
    using Table = PendingReplies<Id, std::string>;
    Table table;
    std::map<Id, ReplyReceiver<typename Table::Reply>> model;
    std::mt19937 random(7);
    uint64_t made = 0;
    for (int step = 0; step < 20000; ++step) {
      const auto pick = random() % 10;
      if (pick < 5 || model.empty()) {
        Id id = make_id(made++);
        model.emplace(id, table.register_id(id));
      } else {
        auto it = std::next(model.begin(), random() % model.size());
        Id id = it->first;
        if (pick < 8) {
          ASSERT_TRUE(table.resolve(id, nlohmann::json(1))) << step;
        } else {
          table.remove(id);
          ASSERT_FALSE(table.resolve(id, nlohmann::json(1))) << step;
        }
        model.erase(it);
        ASSERT_FALSE(table.resolve(id, nlohmann::json(1))) << step << ": taken twice";
      }
      ASSERT_EQ(table.size(), model.size()) << step;
    }
    for (auto& [id, receiver] : model) ASSERT_TRUE(table.resolve(id, nlohmann::json(1)));
    EXPECT_EQ(table.size(), 0u);
  };
  for (uint64_t stride : {uint64_t{1}, uint64_t{16}, uint64_t{4096}}) {
    SCOPED_TRACE("numbers " + std::to_string(stride) + " apart");
    run([stride](uint64_t n) { return (n + 1) * stride; });
  }
  SCOPED_TRACE("pi's texts");
  run([](uint64_t n) { return "d" + std::to_string(n + 1); });
}

TEST_F(TransportTest, TheReplyTableByItself) {
  Pending pending;
  // A reply nobody waits for.
  EXPECT_FALSE(pending.resolve(7, nlohmann::json(1)));
  EXPECT_EQ(pending.size(), 0u);

  // Registering an id again closes the older waiter's slot.
  auto first = pending.register_id(1);
  auto second = pending.register_id(1);
  auto older = rt_.block_on(
      await_reply(pending, uint64_t{1}, std::move(first), std::string("m"), std::string("pi"), 5s));
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error(), "m was never answered \u2014 pi exited");
  EXPECT_TRUE(pending.resolve(1, nlohmann::json("ok")));
  auto newer = rt_.block_on(await_reply(pending, uint64_t{1}, std::move(second), std::string("m"),
                                        std::string("pi"), 5s));
  ASSERT_TRUE(newer);
  EXPECT_EQ(*newer, "ok");

  // A reply already in the slot is taken even when the deadline passed too.
  auto ready = pending.register_id(2);
  EXPECT_TRUE(pending.resolve(2, nlohmann::json(2)));
  auto taken = rt_.block_on(
      await_reply(pending, uint64_t{2}, std::move(ready), std::string("m"), std::string("pi"), 0s));
  ASSERT_TRUE(taken);

  // A waiter that went away: the reply is discarded.
  { auto gone = pending.register_id(3); }
  EXPECT_FALSE(pending.resolve(3, nlohmann::json(3)));

  // Once the agent's output ended the table is closed: a request registered
  // later, even one without a deadline, is never answered at once.
  pending.fail_all();
  auto late = pending.register_id(4);
  EXPECT_EQ(pending.size(), 0u);
  EXPECT_FALSE(pending.resolve(4, nlohmann::json(4)));
  auto never = rt_.block_on(await_reply(pending, uint64_t{4}, std::move(late), std::string("m"),
                                        std::string("pi"), std::chrono::nanoseconds::max()));
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error(), "m was never answered \u2014 pi exited");

  // pi's table is keyed by text and its errors are plain texts.
  PendingReplies<std::string, std::string> pi;
  auto slot = pi.register_id("d1");
  EXPECT_TRUE(pi.resolve("d1", std::unexpected(std::string("bad command"))));
  auto failed = rt_.block_on(await_reply(pi, std::string("d1"), std::move(slot),
                                         std::string("get_state"), std::string("pi"), 5s));
  EXPECT_EQ(failed.error(), "get_state failed: bad command");
}

TEST_F(TransportTest, RequestIdsStartAtOneForEachClient) {
  RequestCounter rpc;
  EXPECT_EQ(rpc.next(), 1u);
  EXPECT_EQ(rpc.next(), 2u);
  RequestCounter pi;
  EXPECT_EQ(pi.next_pi_id(), "d1");
  EXPECT_EQ(pi.next_pi_id(), "d2");
}

}  // namespace
}  // namespace nolm::harness
