#include "runtime/parked_handler.h"

#include <gtest/gtest.h>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <memory>
#include <utility>

#include "runtime/detail/parked_handler_ops.h"

namespace nolm::runtime {
namespace {

// A handler as small as a coroutine's: it counts its runs, and the count's
// use_count tells whether the handler still lives.
auto counting(const std::shared_ptr<int>& runs) {
  return [runs]() { ++*runs; };
}

asio::any_io_executor tracked(asio::io_context& context) {
  return asio::prefer(context.get_executor(), asio::execution::outstanding_work.tracked);
}

TEST(ParkedHandler, ResumesOnceOnItsExecutorAfterMovesAndDiesUnrunWhenReset) {
  asio::io_context context(1);
  auto runs = std::make_shared<int>(0);
  ParkedHandler first;
  EXPECT_FALSE(first);
  first.hold(counting(runs), tracked(context));
  ParkedHandler second = std::move(first);
  EXPECT_FALSE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(runs.use_count(), 2);
  // Not on one of the context's threads: neither way runs it here.
  EXPECT_FALSE(second.runs_here());
  second.resume(Resume::at_once);
  EXPECT_FALSE(second);
  EXPECT_EQ(*runs, 0);
  context.run();
  EXPECT_EQ(*runs, 1);
  EXPECT_EQ(runs.use_count(), 1);

  ParkedHandler dropped;
  dropped.hold(counting(runs), tracked(context));
  dropped.reset();
  EXPECT_FALSE(dropped);
  EXPECT_EQ(runs.use_count(), 1);
  dropped.resume(Resume::later);  // empty: nothing
  context.restart();
  context.run();
  EXPECT_EQ(*runs, 1);
}

// On one of the executor's threads, at once runs the handler inside the
// caller, later only once the caller's handler returns.
TEST(ParkedHandler, AtOnceRunsInsideTheCallerAndLaterAfterIt) {
  for (Resume how : {Resume::at_once, Resume::later}) {
    SCOPED_TRACE(how == Resume::at_once ? "at once" : "later");
    asio::io_context context(1);
    auto runs = std::make_shared<int>(0);
    ParkedHandler parked;
    parked.hold(counting(runs), tracked(context));
    bool here = false;
    int during = -1;
    asio::post(context, [&] {
      here = parked.runs_here();
      parked.resume(how);
      during = *runs;
    });
    context.run();
    EXPECT_TRUE(here);
    EXPECT_EQ(during, how == Resume::at_once ? 1 : 0);
    EXPECT_EQ(*runs, 1);
  }
}

}  // namespace
}  // namespace nolm::runtime
