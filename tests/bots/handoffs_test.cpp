// Pending hand-over notes are taken one at a time, first queued first.

#include "bots/handoffs.h"

#include <gtest/gtest.h>

namespace nolm::bots {
namespace {

TEST(Handoffs, TakesTheSessionsFirstNote) {
  EXPECT_EQ(take_handoff("s1"), std::nullopt);
  queue_handoff("s1", "one");
  queue_handoff("s2", "other");
  queue_handoff("s1", "two");
  EXPECT_EQ(take_handoff("S1"), std::nullopt);  // ids compare exactly
  EXPECT_EQ(take_handoff("s1"), "one");
  EXPECT_EQ(take_handoff("s1"), "two");
  EXPECT_EQ(take_handoff("s1"), std::nullopt);
  EXPECT_EQ(take_handoff("s2"), "other");
}

}  // namespace
}  // namespace nolm::bots
