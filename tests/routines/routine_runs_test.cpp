#include "routines/routine_runs.h"

#include <gtest/gtest.h>

namespace nolm::routines {
namespace {

TEST(RoutineRunsTest, SilentRepliesAreNothingOrNothingNew) {
  struct Case {
    std::optional<std::string> text;
    bool silent;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true},
      {"", true},
      {"  \n", true},
      {"...", true},
      {"Nothing new", true},
      {" nothing NEW.. ", true},
      {"Nothing new. ", true},
      {"nothing newer", false},
      {"Nothing new!", false},
      {"nothing  new", false},
      {"Found one thing.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_silent_reply(c.text), c.silent) << c.text.value_or("-");
}

TEST(RoutineRunsTest, AFinishedRunIsRecordedOnceWithItsOutcome) {
  forget_routine_runs_for_tests();
  EXPECT_FALSE(finish_routine_run("s0", "hello", true));
  register_routine_run("s1", "r1");
  register_routine_run("s2", "r2");
  register_routine_run("s3", "r3");
  EXPECT_EQ(routine_map_lookup("s1"), "r1");
  EXPECT_TRUE(finish_routine_run("s1", "Found it", true));
  EXPECT_TRUE(finish_routine_run("s2", "nothing new.", true));
  EXPECT_TRUE(finish_routine_run("s3", std::nullopt, false));
  EXPECT_FALSE(finish_routine_run("s1", "again", true));
  EXPECT_EQ(routine_map_lookup("s1"), std::nullopt);
  auto runs = finished_runs_for_tests();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].outcome, RunOutcome::Replied);
  EXPECT_EQ(runs[1].outcome, RunOutcome::Silent);
  EXPECT_EQ(runs[2].outcome, RunOutcome::Failed);
  EXPECT_EQ(runs[2].run_id, "r3");
}

}  // namespace
}  // namespace nolm::routines
