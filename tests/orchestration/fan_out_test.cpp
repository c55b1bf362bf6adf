// The fan-out to the machines: answers in the order asked, and asks that
// belong to their caller, so a caller that is cancelled leaves none running.

#include "orchestration/fan_out.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace nolm::orchestration {
namespace {

namespace asio = boost::asio;

// A fake machine link: each ask waits until the test answers it (or it is
// cancelled), and records when it ends.
struct FakeLink {
  std::map<int, asio::steady_timer*> waiting;
  std::vector<int> ended;
  int running = 0;

  asio::awaitable<int> ask(int machine) {
    ++running;
    struct End {
      FakeLink& link;
      int machine;
      ~End() {
        --link.running;
        link.waiting.erase(machine);
        link.ended.push_back(machine);
      }
    } end{*this, machine};
    // Only the upper bound of the wait: the test answers long before.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(10));
    waiting[machine] = &timer;
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return machine * 10;
  }

  void answer(int machine) { waiting.at(machine)->cancel(); }
};

std::vector<asio::awaitable<int>> asks_of(FakeLink& link, int count) {
  std::vector<asio::awaitable<int>> asks;
  for (int i = 0; i < count; ++i) asks.push_back(link.ask(i));
  return asks;
}

TEST(FanOut, AnswersComeInTheOrderAskedWhateverOrderTheyEndIn) {
  FakeLink link;  // outlives the context, which may still hold asks
  asio::io_context io;
  std::optional<std::vector<int>> answers;
  asio::co_spawn(io, all_of(asks_of(link, 3)), [&](std::exception_ptr e, std::vector<int> got) {
    EXPECT_FALSE(e);
    answers = std::move(got);
  });
  io.poll();
  ASSERT_EQ(link.running, 3) << "every ask starts at once";
  for (int machine : {2, 0, 1}) {
    link.answer(machine);
    io.poll();
    EXPECT_FALSE(answers.has_value() && link.running > 0);
  }
  io.run();
  ASSERT_TRUE(answers.has_value());
  EXPECT_EQ(*answers, (std::vector<int>{0, 10, 20}));
  EXPECT_EQ(link.ended, (std::vector<int>{2, 0, 1}));

  std::optional<std::vector<int>> none;
  asio::co_spawn(io, all_of(std::vector<asio::awaitable<int>>{}),
                 [&](std::exception_ptr, std::vector<int> got) { none = std::move(got); });
  io.restart();
  io.run();
  EXPECT_EQ(none, std::vector<int>{});
}

TEST(FanOut, ACancelledCallerLeavesNoAskRunning) {
  FakeLink link;  // outlives the context, which may still hold asks
  asio::io_context io;
  asio::cancellation_signal cancel;
  bool caller_ended = false;
  int running_when_caller_ended = -1;
  asio::co_spawn(io, all_of(asks_of(link, 3)),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, auto) {
                   caller_ended = true;
                   running_when_caller_ended = link.running;
                 }));
  io.poll();
  ASSERT_EQ(link.running, 3);
  link.answer(1);  // one machine answered before the caller went away
  io.poll();
  ASSERT_EQ(link.running, 2);
  cancel.emit(asio::cancellation_type::terminal);
  while (!caller_ended && io.run_one()) {
  }
  ASSERT_TRUE(caller_ended);
  EXPECT_EQ(running_when_caller_ended, 0);
  EXPECT_EQ(link.ended.size(), 3u);
  EXPECT_TRUE(link.waiting.empty());
}

}  // namespace
}  // namespace nolm::orchestration
