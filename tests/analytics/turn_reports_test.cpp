#include "analytics/turn_reports.h"

#include <gtest/gtest.h>

namespace nolm::analytics {
namespace {

TEST(TurnReportsTest, OutcomeTextOfATurn) {
  EXPECT_EQ(turn_outcome_text(false, std::nullopt, "  done \n"), "done");
  EXPECT_EQ(turn_outcome_text(true, "max_turns", " \t"), "(the turn failed: max_turns)");
  EXPECT_EQ(turn_outcome_text(true, std::nullopt, std::nullopt),
            "(the turn failed: no reason given)");
  EXPECT_EQ(turn_outcome_text(false, "ignored", std::nullopt),
            "(the turn ended without a message)");
  EXPECT_EQ(turn_outcome_text(true, "x", "partial answer"), "partial answer");
}

}  // namespace
}  // namespace nolm::analytics
