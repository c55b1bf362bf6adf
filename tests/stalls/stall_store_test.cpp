// "stalls.json" as the nudges share it: claims, recorded keys (400 at
// most), a damaged file, and claims racing for one key.
#include "stalls/stall_store.h"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace nolm::stalls {
namespace {

using nolm::testing::read_file;
using nolm::testing::run;
using nolm::testing::write_file;

class StallStoreTest : public ::testing::Test {
 protected:
  StallStoreTest() : env_("NOLM_HOME", home_.path().c_str()) { reset(); }
  ~StallStoreTest() override { reset(); }
  static void reset() {
    store::forget_data_dir_for_tests();
    forget_stall_state_for_tests();
  }
  std::filesystem::path file() const { return home_.path() / "stalls.json"; }
  nlohmann::json saved() const { return nlohmann::json::parse(read_file(file())); }

  nolm::testing::TempDir home_;
  nolm::testing::ScopedEnv env_;
};

TEST_F(StallStoreTest, AKeyIsClaimedOnceAndRecordedWithTheFixesKept) {
  write_file(file(),
             R"({"nudged":["old"],"fixes":[{"sessionId":"s","pr":4,"status":"asked","at":7}]})");
  EXPECT_FALSE(run(claim_nudge("old"))) << "nudged before";
  EXPECT_TRUE(run(claim_nudge("k1")));
  EXPECT_FALSE(run(claim_nudge("k1"))) << "under way";
  run(release_nudge("k1"));
  EXPECT_TRUE(run(claim_nudge("k1"))) << "released for a later try";
  run(record_nudge("k1"));
  EXPECT_FALSE(run(claim_nudge("k1")));
  const auto json = saved();
  EXPECT_EQ(json["nudged"], nlohmann::json({"old", "k1"}));
  EXPECT_EQ(json["fixes"][0]["pr"], 4);
  EXPECT_NE(read_file(file()).find("\n  \"fixes\""), std::string::npos) << "two-space indent";
}

// Saved before the message goes out, so the next process never sends it
// again; a send that failed takes the mark back for a later try.
TEST_F(StallStoreTest, AKeyIsSavedBeforeItsSendAndAFailedSendTakesItBack) {
  EXPECT_TRUE(run(claim_nudge("k1")));
  run(mark_nudge_sending("k1"));
  EXPECT_EQ(saved()["nudged"], nlohmann::json({"k1"}));
  reset();  // the next process, after a kill during the send
  EXPECT_FALSE(run(claim_nudge("k1")));

  EXPECT_TRUE(run(claim_nudge("k2")));
  run(mark_nudge_sending("k2"));
  run(release_nudge("k2"));
  EXPECT_EQ(saved()["nudged"], nlohmann::json({"k1"}));
  EXPECT_TRUE(run(claim_nudge("k2")));
  run(mark_nudge_sending("k2"));
  run(record_nudge("k2"));
  EXPECT_EQ(saved()["nudged"], nlohmann::json({"k1", "k2"}));
  EXPECT_FALSE(run(claim_nudge("k2")));
}

TEST_F(StallStoreTest, TheFourHundredAndFirstKeyDropsTheOldest) {
  for (int i = 0; i < 401; ++i) {
    ASSERT_TRUE(run(claim_nudge("k" + std::to_string(i))));
    run(record_nudge("k" + std::to_string(i)));
  }
  const auto nudged = saved()["nudged"];
  ASSERT_EQ(nudged.size(), 400u);
  EXPECT_EQ(nudged.front(), "k1");
  EXPECT_EQ(nudged.back(), "k400");
  EXPECT_TRUE(run(claim_nudge("k0"))) << "forgotten once dropped";
}

TEST_F(StallStoreTest, ADamagedFileReadsEmptyAndIsKeptAside) {
  write_file(file(), "{\"nudged\": [1,");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(run(claim_nudge("k")));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("[stalls err] "), std::string::npos);
  EXPECT_EQ(read_file(home_.path() / "stalls.json.damaged"), "{\"nudged\": [1,");
  run(record_nudge("k"));
  EXPECT_EQ(saved()["nudged"], nlohmann::json({"k"}));
}

// Each later start that finds the file damaged again keeps that damage too,
// beside the earlier ones; the same bytes again are not kept twice.
TEST_F(StallStoreTest, EveryDifferentDamageIsKeptInACopyOfItsOwn) {
  const auto copy = [&](const char* suffix) {
    return home_.path() / (std::string("stalls.json.damaged") + suffix);
  };
  for (const char* damage : {"{\"nudged\": [1,", "{\"fixes\": 7}", "{\"nudged\": [1,"}) {
    SCOPED_TRACE(damage);
    write_file(file(), damage);
    forget_stall_state_for_tests();  // as a new start reads the file again
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(run(claim_nudge(damage)));
    ::testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(read_file(copy("")), "{\"nudged\": [1,");
  EXPECT_EQ(read_file(copy(".2")), "{\"fixes\": 7}");
  EXPECT_FALSE(std::filesystem::exists(copy(".3")));
}

TEST_F(StallStoreTest, ClaimsRacingForOneKeyLetOneThrough) {
  auto race = []() -> boost::asio::awaitable<int> {
    auto executor = co_await boost::asio::this_coro::executor;
    // The claims resume on any of the runtime's threads.
    std::atomic<int> won = 0;
    std::atomic<int> done = 0;
    for (int i = 0; i < 16; ++i) {
      boost::asio::co_spawn(
          executor,
          [&]() -> boost::asio::awaitable<void> {
            if (co_await claim_nudge("same")) ++won;
            ++done;
          },
          boost::asio::detached);
    }
    boost::asio::steady_timer timer(executor);
    while (done < 16) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return won.load();
  };
  EXPECT_EQ(run(race()), 1);
}

}  // namespace
}  // namespace nolm::stalls
