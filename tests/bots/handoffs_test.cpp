// Pending hand-over notes are taken one at a time, first queued first.

#include "bots/handoffs.h"

#include <gtest/gtest.h>

#include "bots/session_notes.h"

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

TEST(Handoffs, WithdrawingDropsTheNoteFromTheNextTurnToo) {
  forget_session_notes_for_tests();
  queue_handoff("w1", "[hand-over]");
  set_pending_note("w1", "[hand-over]");
  withdraw_hand_over("w1");
  EXPECT_EQ(take_handoff("w1"), std::nullopt);
  EXPECT_EQ(take_pending_note("w1"), std::nullopt);  // nothing else was in it

  queue_handoff("w2", "[hand-over]");
  set_pending_note("w2", "[opening][hand-over]");
  withdraw_hand_over("w2");
  EXPECT_EQ(take_pending_note("w2"), "[opening]");

  // Only an empty note is dropped; what else was in it stays as it was.
  queue_handoff("w4", "[hand-over]");
  set_pending_note("w4", "\n\n[hand-over]");
  withdraw_hand_over("w4");
  EXPECT_EQ(take_pending_note("w4"), "\n\n");

  set_pending_note("w3", "[opening]");
  withdraw_hand_over("w3");  // no hand-over: the note stays
  EXPECT_EQ(take_pending_note("w3"), "[opening]");
}

}  // namespace
}  // namespace nolm::bots
