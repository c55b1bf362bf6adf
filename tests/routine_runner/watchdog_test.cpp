// The watchdog of a run on a test clock: the wait for the limit ends when
// the test says so.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "analytics/feature_usage.h"
#include "runner_support.h"
#include "runtime/notify.h"
#include "store/session_queries.h"

namespace nolm::routine_runner {
namespace {

namespace asio = boost::asio;
using routines::Routine;
using testing::run;

// A test sets up the routine, the session index and the in-flight table, then starts the run's
// watchdog with drive(). The sleep handed to it waits for limit_ and not for real time, so the
// test can look at the state before the limit, call pass_limit() and wait on the future for the
// rest.
class WatchdogTest : public testing::RunnerTest {
 protected:
  // Drives the session's run; the limit passes when `pass_limit` is called.
  std::future<void> drive(const std::string& session, std::chrono::seconds limit) {
    Sleep sleep = [this](std::chrono::seconds d) -> asio::awaitable<void> {
      // The length asked for is noted before the wait, so a test can check which limit was used
      // without living through it. It is atomic because the coroutine runs on the runtime's
      // executor while the test's thread reads it.
      slept_ = d;
      co_await limit_->notified();
    };
    return asio::co_spawn(runtime::Runtime::global().executor(),
                          drive_routine_run(session, limit, sink_, sleep), asio::use_future);
  }
  void pass_limit() { limit_->notify_one(); }
  bool archived(const std::string& id) {
    // A lookup that fails and a session that is not found both count as not archived.
    auto entry = run(store::find_session(id));
    return entry && *entry && (*entry)->archived;
  }
  std::shared_ptr<runtime::Notify> limit_ = std::make_shared<runtime::Notify>();
  std::atomic<std::chrono::seconds> slept_{std::chrono::seconds{0}};
};

TEST_F(WatchdogTest, AHangingRunIsArchivedStoppedAndRecordedTimedOut) {
  Routine r = routine("r1", "b1", "Every five", {.every_minutes = 5});
  r.run_session = "s1";
  r.check_hash = "old";
  write_routines({r});
  index({item("s1", home().string())});
  routines::enter_run_in_flight("s1", "r1");
  // The run holds a check result and a message to its bot, both of which matter at a normal end of
  // turn. A timeout must drop them: the old hash stays stored, and the message does not keep the
  // run going.
  routines::enter_pending_check("s1", routines::CheckResult{.hash = "new"});
  routines::note_routine_reply("s1");
  analytics::UsageCapture usage;

  auto done = drive("s1", routines::run_time_limit(r.schedule));
  // A short real wait shows that the watchdog is still blocked on the limit and has archived
  // nothing before its time.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(archived("s1"));
  pass_limit();
  done.get();
  EXPECT_EQ(slept_.load(), std::chrono::minutes(5));
  Routine after = stored("r1");
  ASSERT_TRUE(after.last_result);
  EXPECT_EQ(after.last_result->outcome, "timed_out");
  EXPECT_EQ(after.last_result->text, "Timed out after 5m");
  EXPECT_EQ(after.run_session, std::nullopt);
  EXPECT_EQ(after.check_hash, "old") << "the check's new output is seen again next time";
  EXPECT_TRUE(archived("s1"));
  EXPECT_EQ(changes(), 1u);
  EXPECT_FALSE(routines::take_messaged_session("s1"));
  bool settled = false;
  for (const auto& e : usage.events()) {
    settled = settled || e.properties == R"({"feature":"settle"})";
  }
  EXPECT_TRUE(settled);
  // The end of the turn the stop broke off finds nothing more to record.
  EXPECT_FALSE(run(routines::finish_routine_run(sink_, "s1", "late", true, false)));
  EXPECT_EQ(stored("r1").last_result->outcome, "timed_out");
}

TEST_F(WatchdogTest, ARunThatReportedFirstIsLeftAlone) {
  Routine r = routine("r1", "b1", "Daily", {.at = "09:00"});
  r.run_session = "s2";
  write_routines({r});
  index({item("s2", home().string())});
  routines::enter_run_in_flight("s2", "r1");
  auto done = drive("s2", routines::run_time_limit(r.schedule));
  // The reply is recorded and the run leaves the in-flight table before the limit passes. The
  // watchdog then has nothing to stop, so the session is not archived and no second event is sent.
  EXPECT_FALSE(run(routines::finish_routine_run(sink_, "s2", "Found one.", true, false)));
  pass_limit();
  done.get();
  // A time-of-day schedule gets 30 minutes here, while the five-minute interval above gets only
  // its own length.
  EXPECT_EQ(slept_.load(), std::chrono::minutes(30));
  EXPECT_EQ(stored("r1").last_result->outcome, "replied");
  EXPECT_FALSE(archived("s2"));
  EXPECT_EQ(changes(), 1u);
}

}  // namespace
}  // namespace nolm::routine_runner
