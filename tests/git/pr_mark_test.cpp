// The JSON form of pull-request marks and listings: what is left out, what
// is written as null, and what reading refuses.

#include "git/pr_mark.h"

#include <gtest/gtest.h>

namespace nolm::github {
namespace {

// Checks pull-request marks in both directions: writing by comparing the whole text, reading by
// comparing values or the start of the error message. The tests for writing start from a mark with
// only number, address and branch set, so what else appears in its text comes from the defaults. A
// filled mark is also written and read back, which ties the two directions together.
PrMark bare_mark() {
  PrMark mark;
  mark.number = 7;
  mark.url = "https://example.test/o/r/pull/7";
  mark.head_ref_name = "feature";
  return mark;
}

TEST(PrMark, NoneIsLeftOutOrWrittenAsNullKeyByKey) {
  // Empty optionals behave in two ways: headOid, checkCount and listing vanish, while mergeable,
  // mergeStateStatus and reviewDecision stay as null.
  EXPECT_EQ(json::to_string(bare_mark()),
            R"({"number":7,"url":"https://example.test/o/r/pull/7","headRefName":"feature",)"
            R"("isDraft":false,"state":"OPEN","checksState":"CLEAR","mergeable":null,)"
            R"("mergeStateStatus":null,"reviewDecision":null})");

  PrMark full = bare_mark();
  full.number = 5000000000;  // above 32 bits
  full.head_oid = "abc";
  full.state = PrMarkState::Merged;
  full.checks_state = PrChecksState::Failing;
  // Zero is a value here, so checkCount is written; only an empty count leaves the key out.
  full.check_count = 0;
  full.mergeable = "CONFLICTING";
  full.review_decision = "APPROVED";
  // Only three fields are set, so the expected text also pins the defaults: isCrossRepository
  // starts as true, the other two flags as false. An empty author stays an empty string, but the
  // unset avatar is null.
  full.listing = PrListing{.title = "T", .author = "", .updated_at = "2026-01-01T00:00:00Z"};
  std::string text = json::to_string(full);
  EXPECT_EQ(text,
            R"({"number":5000000000,"url":"https://example.test/o/r/pull/7",)"
            R"("headRefName":"feature","headOid":"abc","isDraft":false,"state":"MERGED",)"
            R"("checksState":"FAILING","checkCount":0,"mergeable":"CONFLICTING",)"
            R"("mergeStateStatus":null,"reviewDecision":"APPROVED","listing":{"title":"T",)"
            R"("author":"","authorAvatar":null,"updatedAt":"2026-01-01T00:00:00Z","additions":0,)"
            R"("deletions":0,"commentCount":0,"isCrossRepository":true,"viewerDidAuthor":false,)"
            R"("reviewRequested":false}})");
  EXPECT_EQ(json::from_str<PrMark>(text), full);
}

TEST(PrMark, ReadingTakesAnyOrderSkipsUnknownKeysAndRefusesBadValues) {
  auto six = json::from_str<PrMark>(
      R"({"state":"OPEN","extra":[1],"isDraft":true,"checksState":"RUNNING","number":7,)"
      R"("url":"https://example.test/o/r/pull/7","headRefName":"feature","mergeable":null})");
  ASSERT_TRUE(six.has_value()) << six.error().to_string();
  EXPECT_TRUE(six->is_draft);
  EXPECT_EQ(six->checks_state, PrChecksState::Running);
  // A key given as null, like mergeable, and a key that is absent, like headOid, both read as
  // empty.
  EXPECT_FALSE(six->mergeable || six->head_oid || six->check_count || six->listing);

  const std::string head = R"({"number":7,"url":"u","headRefName":"b","isDraft":false,)";
  // Leaves out commentCount to provoke the error. The second closing brace ends the mark that head
  // opened.
  const std::string listing_but =
      R"("listing":{"title":"T","author":"a","updatedAt":"x","additions":1,"deletions":2,)"
      R"("isCrossRepository":false,"viewerDidAuthor":false,"reviewRequested":false}})";
  struct Case {
    std::string text;
    std::string error_start;
  } cases[] = {
      {head + R"("state":"CLOSED","checksState":"CLEAR"})", "unknown variant `CLOSED`"},
      {head + R"("state":"open","checksState":"CLEAR"})", "unknown variant `open`"},
      {head + R"("state":"OPEN","checksState":"SUCCESS"})", "unknown variant `SUCCESS`"},
      {head + R"("state":"OPEN"})", "missing field `checksState`"},
      {head + R"("state":"OPEN","state":"OPEN","checksState":"CLEAR"})", "duplicate field `state`"},
      {R"({"number":-1,"url":"u","headRefName":"b","isDraft":false,"state":"OPEN","checksState":"CLEAR"})",
       "invalid value: integer `-1`"},
      {head + R"("state":"OPEN","checksState":"CLEAR",)" + listing_but,
       "missing field `commentCount`"},
  };
  for (const auto& c : cases) {
    auto read = json::from_str<PrMark>(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    // Only the beginning is compared, so the rest of the message may change without breaking the
    // test.
    EXPECT_EQ(read.error().message.substr(0, c.error_start.size()), c.error_start)
        << read.error().to_string();
  }
}

}  // namespace
}  // namespace nolm::github
