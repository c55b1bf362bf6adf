// Pending hand-over notes are taken one at a time, first queued first.

#include "bots/handoffs.h"

#include <gtest/gtest.h>

#include "bots/session_notes.h"

namespace nolm::bots {
namespace {

TEST(Handoffs, TakesTheSessionsFirstNote) {
  EXPECT_EQ(take_handoff_piece("s1"), std::nullopt);
  add_handoff_piece("s1", "one");
  add_handoff_piece("s2", "other");
  add_handoff_piece("s1", "two");
  EXPECT_EQ(take_handoff_piece("S1"), std::nullopt);  // ids compare exactly
  EXPECT_EQ(take_handoff_piece("s1"), "one");
  EXPECT_EQ(take_handoff_piece("s1"), "two");
  EXPECT_EQ(take_handoff_piece("s1"), std::nullopt);
  EXPECT_EQ(take_handoff_piece("s2"), "other");
}

TEST(Handoffs, FilingReplacesOnlyTheSessionsEarlierNotes) {
  add_handoff_piece("f1", "old");
  add_handoff_piece("f2", "other");
  add_handoff_piece("f1", "older still");
  file_handoff_piece("f1", "new");
  EXPECT_EQ(take_handoff_piece("f1"), "new");
  EXPECT_EQ(take_handoff_piece("f1"), std::nullopt);
  EXPECT_EQ(take_handoff_piece("f2"), "other");
  file_handoff_piece("f3", "first");  // none before: filed all the same
  EXPECT_EQ(take_handoff_piece("f3"), "first");
}

TEST(Handoffs, WithdrawingDropsTheNoteFromTheNextTurnToo) {
  forget_session_notes_for_tests();
  add_handoff_piece("w1", "[hand-over]");
  offer_handoff("w1", "[hand-over]");
  withdraw_hand_over("w1");
  EXPECT_EQ(take_handoff_piece("w1"), std::nullopt);
  EXPECT_EQ(take_handoff("w1"), std::nullopt);  // nothing else was in it

  add_handoff_piece("w2", "[hand-over]");
  offer_handoff("w2", "[opening][hand-over]");
  withdraw_hand_over("w2");
  EXPECT_EQ(take_handoff("w2"), "[opening]");

  // Only an empty note is dropped; what else was in it stays as it was.
  add_handoff_piece("w4", "[hand-over]");
  offer_handoff("w4", "\n\n[hand-over]");
  withdraw_hand_over("w4");
  EXPECT_EQ(take_handoff("w4"), "\n\n");

  offer_handoff("w3", "[opening]");
  withdraw_hand_over("w3");  // no hand-over: the note stays
  EXPECT_EQ(take_handoff("w3"), "[opening]");
}

}  // namespace
}  // namespace nolm::bots
