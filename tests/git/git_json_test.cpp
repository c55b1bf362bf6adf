// The JSON forms of the git answers: keys in order, nulls written.

#include "git/git_json.h"

#include <gtest/gtest.h>

namespace nolm::git {
namespace {

// Builds the answers as plain values, prints them with json::to_string and compares the whole
// string, so a renamed key, a changed key order or a dropped null makes the test fail.
TEST(GitJsonTest, AnswersInTheirKeyOrder) {
  EXPECT_EQ(json::to_string(BranchList{}),
            R"({"current":null,"branches":[],"remoteBranches":[],"defaultBase":null,"dirty":0})");
  // Both empty optionals must stay in the text as null, while a count of 0 is written as a number.
  EXPECT_EQ(
      json::to_string(WorkStatus{2, "main", std::nullopt, 0, "main", std::nullopt}),
      R"({"dirty":2,"branch":"main","upstream":null,"ahead":0,"defaultBranch":"main","aheadOfBase":null})");
  Commit commit{"a", std::nullopt, "s", "b", "n", "e", "2026-01-01T00:00:00+00:00"};
  EXPECT_EQ(
      json::to_string(commit),
      R"({"sha":"a","parent":null,"subject":"s","body":"b","author":"n","authorEmail":"e","authoredAt":"2026-01-01T00:00:00+00:00"})");
  Changes changes{"b", "h", {{"new", "old", FileStatus::Renamed, 1, 2, false}}, 1, 2};
  EXPECT_EQ(
      json::to_string(changes),
      R"({"base":"b","head":"h","files":[{"path":"new","oldPath":"old","status":"renamed","added":1,"removed":2,"binary":false}],"added":1,"removed":2})");
  // TooLarge is written in snake case as too_large, and the absent old text is still written
  // beside it.
  EXPECT_EQ(json::to_string(FileChange{std::nullopt, "x", Unreadable::TooLarge}),
            R"({"oldText":null,"newText":"x","unreadable":"too_large"})");
}

}  // namespace
}  // namespace nolm::git
