/*
 * Checks the outcome text made from a turn's failed flag, stop reason and last message, and the
 * predicate that later spots a failure from that text alone. The second test feeds the writer's
 * output straight to the predicate, so rewording one without the other fails here.
 */
#include "analytics/turn_reports.h"

#include <gtest/gtest.h>

namespace nolm::analytics {
namespace {

TEST(TurnReportsTest, OutcomeTextOfATurn) {
  EXPECT_EQ(turn_outcome_text(false, std::nullopt, "  done \n"), "done");
  // A message that is blank once trimmed counts as none, so the stop reason is used instead.
  EXPECT_EQ(turn_outcome_text(true, "max_turns", " \t"), "(the turn failed: max_turns)");
  EXPECT_EQ(turn_outcome_text(true, std::nullopt, std::nullopt),
            "(the turn failed: no reason given)");
  EXPECT_EQ(turn_outcome_text(false, "ignored", std::nullopt),
            "(the turn ended without a message)");
  // A message wins even when the turn failed, and says_turn_failed then answers false for it.
  EXPECT_EQ(turn_outcome_text(true, "x", "partial answer"), "partial answer");
}

// The predicate knows the failed outcome as its writer words it, and no other.
TEST(TurnReportsTest, FailedOutcomeToldApart) {
  struct Case {
    bool failed;
    std::optional<std::string> stop_reason;
    std::optional<std::string> turn_text;
    bool says_failed;
  };
  const Case cases[] = {
      {true, "max_turns", std::nullopt, true}, {true, std::nullopt, " ", true},
      {true, "x", "partial answer", false},    {false, std::nullopt, std::nullopt, false},
      {false, std::nullopt, "done", false},
  };
  for (const Case& c : cases) {
    const std::string text = turn_outcome_text(c.failed, c.stop_reason, c.turn_text);
    EXPECT_EQ(says_turn_failed(text), c.says_failed) << text;
  }
  // The wording has to open the text; a message that merely quotes it is no failure.
  EXPECT_FALSE(says_turn_failed("it said (the turn failed: x)"));
}

}  // namespace
}  // namespace nolm::analytics
