// The start-up repairs run in process on a private data directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/time.h"
#include "engine/auto_continue.h"
#include "events/event_sink.h"
#include "records/session_index_item.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "server/startup_repairs.h"
#include "store/data_dir.h"
#include "store/secret_masking.h"
#include "support/temp_dir.h"

namespace nolm::server {
namespace {

namespace fs = std::filesystem;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;
using nolm::testing::write_file;

// Seeds a session index in a temporary home, runs the auto-continue repair in process and uses a
// manual clock to see which sessions were given a timer. The process-wide data directory and
// secret values are forgotten before and after each test, so one test's home does not leak into
// the next. The clock must be installed before the repair runs, because the timer it arms waits on
// that clock.
class StartupRepairs : public ::testing::Test {
 protected:
  void SetUp() override {
    store::forget_data_dir_for_tests();
    store::forget_secret_values_for_tests();
  }
  void TearDown() override {
    // The test's clock is a local, already destroyed when TearDown runs, so the engine must not
    // keep its address.
    engine::set_auto_continue_clock(nullptr);
    store::forget_data_dir_for_tests();
    store::forget_secret_values_for_tests();
  }
  // Declared before env_, whose initializer reads this path.
  TempDir home_;
  ScopedEnv env_{"NOLM_HOME", home_.path().c_str()};
};

TEST_F(StartupRepairs, EverySessionWithAContinueTimeContinuesAgain) {
  fs::create_directories(home_ / "sessions");
  records::SessionIndexItem waiting, plain;
  waiting.session_id = "waiting";
  waiting.continue_at = "2026-12-19T08:00:00.000Z";
  plain.session_id = "plain";
  write_file(home_ / "sessions" / "index.json",
             "[" + records::write_session_index_item(plain) + "," +
                 records::write_session_index_item(waiting) + "]");
  // Before the due time, so the one timer armed waits on the clock.
  runtime::ManualClock clock(*parse_rfc3339("2026-12-19T07:00:00Z"));
  engine::set_auto_continue_clock(&clock);
  events::EventSink sink;
  runtime::block_on(restart_auto_continues(sink));
  // The repair may return before its timer reaches the clock, so wait for one sleeper, then count
  // exactly.
  ASSERT_TRUE(clock.wait_sleeping(1, std::chrono::seconds(10)));
  EXPECT_EQ(clock.sleeping(), 1u) << "the plain session has no timer";
}

}  // namespace
}  // namespace nolm::server
