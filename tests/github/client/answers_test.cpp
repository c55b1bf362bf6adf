// GitHub's GraphQL answers read into the program's records: the envelope's
// rules, the marks, a branch's pull requests with checks and timeline, the
// search and the detail, each by small literal answers.
#include "github/client/answers.h"

#include <set>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "github/client/answer_readers.h"
#include "github/client/pulls.h"
#include "issues/unavailable.h"

namespace nolm::github {
namespace {

using Json = nlohmann::json;

// Folds success and failure into one string, so a table can hold both kinds of outcome in one
// column. The records serialize to a JSON array, which starts with "[", so a failure marked
// "error: " can't be taken for a result.
std::string marks_json(std::string_view answer) {
  auto marks = read_pr_marks_answer(answer);
  return marks ? json::to_string(*marks) : "error: " + marks.error();
}

// Pastes both arguments in unparsed, so a test can pass broken nodes on purpose. The envelope adds
// no line break of its own: line numbers in a reader's error are therefore those of the text
// passed as open, with the envelope sharing its first line.
std::string marks_answer(std::string_view open, std::string_view merged = "[]") {
  return R"({"data":{"repository":{"open":{"nodes":)" + std::string(open) +
         R"(},"merged":{"nodes":)" + std::string(merged) + "}}}}";
}

// An absent or null layer, from "data" down to "nodes", reads as an empty list, while a non-empty
// "errors" wins even when "data" is there. The message comes from the first error alone: where
// that one has no message the result is empty, and "second" is not used in its place.
TEST(GhAnswers, TheEnvelopeDecidesBeforeTheRecords) {
  struct Case {
    std::string answer;
    // Compared whole, position included. Columns count from 1 and name the last character read: in
    // {"errors":null} the key and colon fill columns 1 to 10 and null ends at 14; for a repeated
    // key it is the key's closing quote, and for a short array its closing bracket.
    std::string expected;
  } cases[] = {
      {R"({"data":{"repository":null}})", "[]"},
      {R"({"data":null})", "[]"},
      {R"({})", "[]"},
      {R"({"data":{"repository":{"open":null,"merged":{"nodes":[]}}}})", "[]"},
      {R"({"data":{"repository":{"open":{"nodes":null}}}})", "[]"},
      {R"({"data":{"repository":{}},"errors":[{"message":"Something went wrong","type":"X"}]})",
       "error: Something went wrong"},
      {R"({"errors":[{"path":["x"]},{"message":"second"}]})", "error: "},
      {R"({"errors":null})",
       "error: could not read GitHub's answer: invalid type: unit value, "
       "expected a sequence at line 1 column 14"},
      {R"({"data":{"repository":{}}} x)",
       "error: could not read GitHub's answer: trailing "
       "characters at line 1 column 28"},
      {R"({"data":{"repository":{}},"data":null})",
       "error: could not read GitHub's answer: duplicate field `data` at line 1 column 32"},
      // The array form: members in order, a left-out one absent, but
      // "data", "repository" and "nodes" must be there.
      {R"([null,[]])", "[]"},
      {R"([[null]])", "[]"},
      {R"([[[{"nodes":[{"number":4}]},[[[9,"u9","b9",null,false,null,null,null,null,null,"",0,0,)"
       R"(null,false,null,null,null,null]],3]]]])",
       R"([{"number":4,"url":"","headRefName":"","isDraft":false,"state":"OPEN",)"
       R"("checksState":"CLEAR","mergeable":null,"mergeStateStatus":null,"reviewDecision":null},)"
       R"({"number":9,"url":"u9","headRefName":"b9","isDraft":false,"state":"MERGED",)"
       R"("checksState":"CLEAR","mergeable":null,"mergeStateStatus":null,"reviewDecision":null}])"},
      // A pull request or repository whose array leaves out an optional
      // member is refused at that member's position.
      {R"([[[null,[[[9,"u9","b9"]],3]]]])",
       "error: could not read GitHub's answer: invalid length 3, expected struct RawPrMark "
       "with 19 elements at line 1 column 23"},
      {R"([[[{"nodes":[]}]]])",
       "error: could not read GitHub's answer: invalid length 1, expected struct "
       "MarksRepository with 2 elements at line 1 column 16"},
      {R"([])",
       "error: could not read GitHub's answer: invalid length 0, expected struct Response "
       "with 2 elements at line 1 column 2"},
      {R"([[]])",
       "error: could not read GitHub's answer: invalid length 0, expected struct "
       "ResponseData with 1 element at line 1 column 3"},
      {R"([[[[]]]])",
       "error: could not read GitHub's answer: invalid length 0, expected struct Nodes "
       "with 2 elements at line 1 column 5"},
  };
  // The answer is streamed along because the cases have no names and several share the expected
  // value "[]".
  for (const Case& c : cases) EXPECT_EQ(marks_json(c.answer), c.expected) << c.answer;
}

// The open nodes come out as 7 then 3, followed by the merged 5, so nothing sorts by number. An
// empty headRefOid drops the headOid key from the output, and an empty reviewDecision turns into
// null just like an absent one.
TEST(GhAnswers, MarksKeepGitHubsOrderOpenBeforeMerged) {
  // Number 3 has a null commit ahead of the one with the rollup, and must still read as RUNNING: a
  // null commit neither fails the answer nor hides its neighbour. Its rollup has no contexts, so
  // the count is 0 and not absent.
  std::string open = R"([
    {"number":7,"url":"u7","headRefName":"b7","headRefOid":"abc","isDraft":true,
     "mergeable":"MERGEABLE","mergeStateStatus":"CLEAN","reviewDecision":"APPROVED",
     "commits":{"nodes":[{"commit":{"statusCheckRollup":{"state":"SUCCESS","contexts":{"totalCount":4}}}}]}},
    {"number":3,"url":"u3","headRefName":"b3","headRefOid":"","reviewDecision":"",
     "commits":{"nodes":[{"commit":null},{"commit":{"statusCheckRollup":{"state":"PENDING"}}}]}}])";
  // No node in either list has a state member, so OPEN and MERGED in the result come from the list
  // a node was found in. This one has no commits either, which is why its record has no checkCount
  // key at all.
  std::string merged = R"([{"number":5,"url":"u5","headRefName":"b5","isDraft":false}])";
  EXPECT_EQ(
      marks_json(marks_answer(open, merged)),
      R"([{"number":7,"url":"u7","headRefName":"b7","headOid":"abc","isDraft":true,"state":"OPEN",)"
      R"("checksState":"CLEAR","checkCount":4,"mergeable":"MERGEABLE","mergeStateStatus":"CLEAN",)"
      R"("reviewDecision":"APPROVED"},)"
      R"({"number":3,"url":"u3","headRefName":"b3","isDraft":false,"state":"OPEN",)"
      R"("checksState":"RUNNING","checkCount":0,"mergeable":null,"mergeStateStatus":null,)"
      R"("reviewDecision":null},)"
      R"({"number":5,"url":"u5","headRefName":"b5","isDraft":false,"state":"MERGED",)"
      R"("checksState":"CLEAR","mergeable":null,"mergeStateStatus":null,"reviewDecision":null}])");
}

// PENDING and EXPECTED give RUNNING, ERROR and FAILURE give FAILING, and the match is
// case-sensitive: "pending" falls through to CLEAR. A null rollup, an empty commit list and a
// rollup without a state end there too.
TEST(GhAnswers, ChecksStateComesFromTheRollupWordExactly) {
  struct Case {
    std::string commits;
    std::string state;
    // Held as JSON text, because the check below compares dumps: "0" is a count of zero, whereas a
    // missing count would dump as "null".
    std::string count;
  } cases[] = {
      {R"({"nodes":[{"commit":{"statusCheckRollup":{"state":"PENDING"}}}]})", "RUNNING", "0"},
      {R"({"nodes":[{"commit":{"statusCheckRollup":{"state":"EXPECTED"}}}]})", "RUNNING", "0"},
      {R"({"nodes":[{"commit":{"statusCheckRollup":{"state":"ERROR"}}}]})", "FAILING", "0"},
      {R"({"nodes":[{"commit":{"statusCheckRollup":{"state":"FAILURE"}}}]})", "FAILING", "0"},
      {R"({"nodes":[{"commit":{"statusCheckRollup":{"state":"pending"}}}]})", "CLEAR", "0"},
      {R"({"nodes":[{"commit":{"statusCheckRollup":null}}]})", "CLEAR", "0"},
      {R"({"nodes":[]})", "CLEAR", "0"},
      {R"({"nodes":[{"commit":{"statusCheckRollup":{"contexts":{"totalCount":null}}}}]})", "CLEAR",
       "0"},
  };
  for (const Case& c : cases) {
    auto marks =
        read_pr_marks_answer(marks_answer(R"([{"number":1,"commits":)" + c.commits + "}]"));
    // Has to stop the test on failure, since the next statement dereferences the result.
    ASSERT_TRUE(marks) << marks.error();
    Json mark = json::to_json((*marks)[0]);
    EXPECT_EQ(mark["checksState"], c.state) << c.commits;
    // On a non-const object, nlohmann's operator[] adds a missing key with a null value. A dropped
    // checkCount thus shows up as "null" against "0" and fails the comparison without throwing.
    EXPECT_EQ(mark["checkCount"].dump(), c.count) << c.commits;
  }
}

// The title's presence decides, not its content: number 2 has an empty title and still gets a
// listing, number 3 has none and gets no listing. The same answer also shows the defaults for
// members left out of a node that has a listing.
TEST(GhAnswers, AListingComesOnlyWithATitle) {
  std::string open = R"([
    {"number":1,"title":"Fix","updatedAt":"2026-01-02T00:00:00Z","additions":3,"deletions":1,
     "viewerDidAuthor":true,"viewerLatestReviewRequest":{},"author":{"login":"ann"},
     "comments":{"totalCount":3,"nodes":[1,2]},"reviewThreads":{"totalCount":2}},
    {"number":2,"title":"","isCrossRepository":null,"viewerLatestReviewRequest":null,
     "comments":{"nodes":[1,2]},"author":{"login":"bo","avatarUrl":"a.png"},"isCrossRepository":false},
    {"number":3}])";
  // The first read must fail: one repeated key in the second node refuses the whole answer, the
  // good first node included.
  auto marks = read_pr_marks_answer(marks_answer(open));
  // "isCrossRepository" twice in the second node.
  ASSERT_FALSE(marks);
  EXPECT_EQ(marks.error(),
            "could not read GitHub's answer: duplicate field `isCrossRepository` at line 6 column "
            "95");
  // 25 is the length of the removed text with its trailing comma: 19 for the quoted key, then the
  // colon, null and the comma. Cutting one character more or less would leave invalid JSON, and
  // the next read would fail for another reason.
  open.replace(open.find(R"("isCrossRepository":null,)"), 25, "");
  marks = read_pr_marks_answer(marks_answer(open));
  ASSERT_TRUE(marks) << marks.error();
  // commentCount is 3 from comments plus 2 from reviewThreads. The empty object in
  // viewerLatestReviewRequest is enough for reviewRequested, as null is the value that means no
  // request. isCrossRepository is true here because the node doesn't mention it.
  EXPECT_EQ(
      json::to_string((*marks)[0].listing),
      R"({"title":"Fix","author":"ann","authorAvatar":null,"updatedAt":"2026-01-02T00:00:00Z",)"
      R"("additions":3,"deletions":1,"commentCount":5,"isCrossRepository":true,)"
      R"("viewerDidAuthor":true,"reviewRequested":true})");
  // The two entries in the comments nodes don't count: without a totalCount the sum is 0. An
  // explicit false for isCrossRepository overrides the default of true seen in the first listing.
  EXPECT_EQ(json::to_string((*marks)[1].listing),
            R"({"title":"","author":"bo","authorAvatar":"a.png","updatedAt":"","additions":0,)"
            R"("deletions":0,"commentCount":0,"isCrossRepository":false,"viewerDidAuthor":false,)"
            R"("reviewRequested":false})");
  EXPECT_FALSE((*marks)[2].listing);
  EXPECT_FALSE((*marks)[2].check_count) << "no commits asked, no count";
}

// Unlike the search, which passes over bad hits, this reader gives up on the first bad node. The
// numeric cases sit just outside their types: 18446744073709551616 is 2^64 and 4294967296 is 2^32.
// The value 1.0 is refused although it is whole, and an explicit null is refused for members that
// may be left out, such as url.
TEST(GhAnswers, OneBadMemberFailsTheWholeMarksAnswer) {
  struct Case {
    std::string node;
    // A fragment of the message, looked up with find. The prefix and the position are checked
    // apart from it, so the cases don't have to spell out a column.
    std::string error;
  } cases[] = {
      {R"({"url":"u"})", "missing field `number`"},
      {R"({"number":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"number":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"number":18446744073709551616})", "u64"},
      {R"({"number":1,"additions":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"number":1,"comments":{"totalCount":4294967296}})", "expected u32"},
      {R"({"number":1,"url":null})", "invalid type: unit value, expected a string"},
      {R"({"number":1,"isDraft":null})", "invalid type: unit value, expected a boolean"},
      {R"([-1,"u"])", "invalid value: integer `-1`, expected u64"},
      {R"(null)", "invalid type: unit value, expected struct RawPrMark"},
  };
  for (const Case& c : cases) {
    auto marks = read_pr_marks_answer(marks_answer("[" + c.node + "]"));
    ASSERT_FALSE(marks) << c.node;
    EXPECT_TRUE(marks.error().starts_with("could not read GitHub's answer: ")) << marks.error();
    EXPECT_NE(marks.error().find(c.error), std::string::npos) << marks.error();
    EXPECT_NE(marks.error().find(" at line 1 column "), std::string::npos) << marks.error();
  }
}

// Three parts: the word table alone, then whole check nodes read through a branch answer, then the
// same answer with one node spoiled.
TEST(GhAnswers, CheckWordsAndCheckKinds) {
  struct Word {
    std::string word;
    git::CheckOutcome state;
  } words[] = {
      {"SUCCESS", git::CheckOutcome::Success},
      {"ERROR", git::CheckOutcome::Failure},
      {"FAILURE", git::CheckOutcome::Failure},
      {"TIMED_OUT", git::CheckOutcome::Failure},
      {"STARTUP_FAILURE", git::CheckOutcome::Failure},
      {"ACTION_REQUIRED", git::CheckOutcome::Failure},
      {"QUEUED", git::CheckOutcome::Pending},
      {"PENDING", git::CheckOutcome::Pending},
      {"WAITING", git::CheckOutcome::Pending},
      {"EXPECTED", git::CheckOutcome::Pending},
      {"REQUESTED", git::CheckOutcome::Pending},
      {"IN_PROGRESS", git::CheckOutcome::Pending},
      {"SKIPPED", git::CheckOutcome::Skipped},
      {"CANCELLED", git::CheckOutcome::Cancelled},
      {"NEUTRAL", git::CheckOutcome::Neutral},
      {"success", git::CheckOutcome::Neutral},
      {"", git::CheckOutcome::Neutral},
  };
  // The match is exact, so "success" in lower case lands with the empty and unknown words on
  // Neutral and never counts as a pass.
  for (const Word& w : words) EXPECT_EQ(classify_check_word(w.word), w.state) << w.word;

  // Six nodes give four checks: the Deployment and the node with an empty type name are passed
  // over whatever they contain. The build node has its type after its name, so the reader can't
  // rely on "__typename" coming first.
  std::string answer = R"({"data":{"repository":{"open":{"nodes":[{"number":1,"state":"OPEN",
    "commits":{"nodes":[{"commit":{"statusCheckRollup":{"contexts":{"nodes":[
      {"__typename":"StatusContext","context":"ci/a","state":"SUCCESS","targetUrl":"","avatarUrl":"s.png"},
      {"name":"build","__typename":"CheckRun"},
      {"__typename":"CheckRun","name":"lint","status":"COMPLETED","conclusion":"",
       "detailsUrl":"d","checkSuite":{"workflowRun":{"workflow":{"name":"CI"}},"app":{"logoUrl":null}}},
      {"__typename":"CheckRun","name":"test","conclusion":"TIMED_OUT",
       "checkSuite":{"workflowRun":null,"app":{"logoUrl":"l.png"}}},
      {"__typename":"Deployment","whatever":[1,{"a":2}]},
      {"__typename":"","name":"x"}]}}}}]}}]}}}})";
  auto prs = read_branch_prs_answer(answer);
  ASSERT_TRUE(prs) << prs.error();
  // build has neither status nor conclusion and reads as pending; lint is COMPLETED with an empty
  // conclusion and reads as neutral. The empty targetUrl of ci/a becomes null, and test still gets
  // its avatar from the app although its workflowRun is null.
  EXPECT_EQ(json::to_string((*prs)[0].checks),
            R"([{"name":"ci/a","state":"success","url":null,"workflow":null,"avatar":"s.png"},)"
            R"({"name":"build","state":"pending","url":null,"workflow":null,"avatar":null},)"
            R"({"name":"lint","state":"neutral","url":"d","workflow":"CI","avatar":null},)"
            R"({"name":"test","state":"failure","url":null,"workflow":null,"avatar":"l.png"}])");

  // An unknown type name is skipped, but a node with no type name, a null node, a conclusion of
  // the wrong type and a repeated key each fail the whole answer.
  for (std::string bad :
       {R"({"name":"x"})", R"(null)", R"({"__typename":"CheckRun","conclusion":1})",
        R"({"__typename":"CheckRun","__typename":"CheckRun"})"}) {
    std::string with = answer;
    // 40 is the exact length of the build node's text, so the bad node takes its place between the
    // same commas. The other five nodes stay valid, and a failure can then come only from the
    // replacement.
    with.replace(with.find(R"({"name":"build","__typename":"CheckRun"})"), 40, bad);
    auto failed = read_branch_prs_answer(with);
    EXPECT_FALSE(failed) << bad;
  }
}

// Being open outranks the number: 15 and 12 come before 31, 30 and 20. Within both groups the
// higher number goes first, although the answer lists 12 before 15 and 30 before 31.
TEST(GhAnswers, BranchPullRequestsOpenFirstThenByNumber) {
  std::string answer = R"({"data":{"repository":{
    "open":{"nodes":[{"number":12,"state":"OPEN"},{"number":15,"state":"OPEN","headRef":{"name":"b"},
                     "isCrossRepository":false,"reviewDecision":"","author":{"login":"ann"}}]},
    "settled":{"nodes":[{"number":30,"state":"CLOSED","headRef":null},{"number":31,"state":"MERGED"},
                        {"number":20,"state":"MERGED"}]}}}})";
  auto prs = read_branch_prs_answer(answer);
  ASSERT_TRUE(prs) << prs.error();
  std::vector<uint64_t> numbers;
  for (const auto& pr : *prs) numbers.push_back(pr.number);
  EXPECT_EQ(numbers, (std::vector<uint64_t>{15, 12, 31, 30, 20}));
  EXPECT_TRUE((*prs)[0].head_ref_exists);
  EXPECT_FALSE((*prs)[0].is_cross_repository);
  // An empty reviewDecision reads as no decision, the same as in the marks.
  EXPECT_FALSE((*prs)[0].review_decision);
  EXPECT_EQ((*prs)[0].author, "ann");
  // Index 1 is number 12, which has no headRef member at all; the null headRef of number 30,
  // checked below, leads to the same result.
  EXPECT_FALSE((*prs)[1].head_ref_exists);
  EXPECT_TRUE((*prs)[1].is_cross_repository) << "absent counts as a fork";
  EXPECT_FALSE((*prs)[3].head_ref_exists) << "a deleted head reads null";
}

// Follows entries from three lists into one timeline. A thread goes under the review its first
// comment names; where that review isn't in the answer, or has an empty id, the thread stands as
// an entry of its own. The thread's first comment provides the entry, and later comments become
// its replies.
TEST(GhAnswers, TheTimelineGroupsThreadsUnderTheirReviewsInTimeOrder) {
  // The times are no valid timestamps: "2026-01-02a" and "2026-01-02b" can be put in order only as
  // text. Thread t2 is listed before t1, so the order under r1 must come from sorting. The last
  // thread has no comments and yields no entry.
  std::string answer =
      R"({"data":{"repository":{"open":{"nodes":[{"number":1,"state":"OPEN","url":"pr",
    "comments":{"nodes":[{"id":"c1","body":"hello","createdAt":"2026-01-03","url":"cu",
                          "author":{"login":"ann","avatarUrl":"a.png"}}]},
    "reviews":{"nodes":[
      {"id":"r1","state":"CHANGES_REQUESTED","body":"","submittedAt":"2026-01-02","url":""},
      {"id":"r2","state":"COMMENTED","body":"  ","submittedAt":"2026-01-01"},
      {"id":"r3","state":"APPROVED","body":"","submittedAt":"2026-01-05","url":"ru"},
      {"id":"r4","state":"COMMENTED","body":"looks fine","submittedAt":"2026-01-04"}]},
    "reviewThreads":{"nodes":[
      {"isResolved":true,"path":"a.cpp","line":7,"comments":{"nodes":[
        {"id":"t2","body":"late","createdAt":"2026-01-02b","pullRequestReview":{"id":"r1"}},
        {"id":"t2r","body":"reply","createdAt":"2026-01-09"}]}},
      {"path":"b.cpp","line":null,"comments":{"nodes":[
        {"id":"t1","body":"early","createdAt":"2026-01-02a","pullRequestReview":{"id":"r1"}}]}},
      {"path":"c.cpp","comments":{"nodes":[
        {"id":"t3","body":"orphan","createdAt":"2026-01-00","pullRequestReview":{"id":"gone"}}]}},
      {"comments":{"nodes":[{"id":"t4","body":"lone","createdAt":"2026-01-06","pullRequestReview":{"id":""}}]}},
      {"path":"d.cpp","comments":{"nodes":[]}}]}}]}}}})";
  auto prs = read_branch_prs_answer(answer);
  ASSERT_TRUE(prs) << prs.error();
  Json timeline = json::to_json((*prs)[0].comments);
  std::vector<std::string> ids;
  for (const Json& e : timeline) ids.push_back(e["id"]);
  // r2 is missing because it is a plain comment review with a blank body and no threads. r3 has an
  // empty body too but stays, since an approval says something by itself, and r4 stays for its
  // text. t3 leads with 01-00 and t4 closes with 01-06.
  EXPECT_EQ(ids, (std::vector<std::string>{"t3", "r1", "c1", "r4", "r3", "t4"}));
  const Json& r1 = timeline[1];
  EXPECT_EQ(r1["kind"], "changes_requested");
  EXPECT_EQ(r1["url"], "pr") << "a review without an address takes the pull request's";
  // Stops the test on a mismatch, because the checks below index both replies.
  ASSERT_EQ(r1["replies"].size(), 2u);
  EXPECT_EQ(r1["replies"][0]["id"], "t1");
  EXPECT_EQ(r1["replies"][0]["path"], "b.cpp");
  // The line is appended only when there is one: a.cpp with 7 gives "a.cpp:7", while b.cpp with a
  // null line keeps the bare path.
  EXPECT_EQ(r1["replies"][1]["path"], "a.cpp:7");
  EXPECT_EQ(r1["replies"][1]["resolved"], true);
  EXPECT_EQ(r1["replies"][1]["replies"][0]["id"], "t2r");
  // Path belongs to the thread's first comment; the replies below it have null. t2r is dated
  // 01-09, later than any other entry, and still stays inside its thread.
  EXPECT_EQ(r1["replies"][1]["replies"][0]["path"], nullptr);
  EXPECT_EQ(timeline[0]["path"], "c.cpp");
  EXPECT_EQ(timeline[2]["avatar"], "a.png");
  EXPECT_EQ(timeline[2]["kind"], "comment");
  EXPECT_EQ(timeline[3]["kind"], "reviewed");
  EXPECT_EQ(timeline[4]["kind"], "approved");
  EXPECT_EQ(timeline[5]["path"], nullptr);
}

// At one time the entries keep the order they are gathered in: comments,
// reviews, threads of a review not in the answer, threads of no review.
TEST(GhAnswers, TimelineTiesKeepTheGatheringOrder) {
  // The two kinds of unmatched thread alternate in the answer (lone1, gone1, lone2, gone2), so the
  // expected grouping can't come from the answer's own order.
  std::string answer =
      R"({"data":{"repository":{"open":{"nodes":[{"number":1,
    "comments":{"nodes":[{"id":"c1","createdAt":"t"}]},
    "reviews":{"nodes":[{"id":"r1","state":"APPROVED","submittedAt":"t"}]},
    "reviewThreads":{"nodes":[
      {"comments":{"nodes":[{"id":"lone1","createdAt":"t"}]}},
      {"comments":{"nodes":[{"id":"gone1","createdAt":"t","pullRequestReview":{"id":"gone"}}]}},
      {"comments":{"nodes":[{"id":"lone2","createdAt":"t","pullRequestReview":{"id":""}}]}},
      {"comments":{"nodes":[{"id":"gone2","createdAt":"t","pullRequestReview":{"id":"other"}}]}}]}}]}}}})";
  auto prs = read_branch_prs_answer(answer);
  ASSERT_TRUE(prs) << prs.error();
  std::vector<std::string> ids;
  for (const auto& entry : (*prs)[0].comments) ids.push_back(entry.id);
  // Guards the iterator arithmetic below, which would run past the end of a shorter list.
  ASSERT_EQ(ids.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 2),
            (std::vector<std::string>{"c1", "r1"}));
  // Among themselves the unmatched threads have no fixed order.
  EXPECT_EQ((std::set<std::string>{ids[2], ids[3]}), (std::set<std::string>{"gone1", "gone2"}));
  // lone1 names no review and lone2 names one with an empty id. Both count as having none, and
  // they keep the order of the answer.
  EXPECT_EQ(std::vector<std::string>(ids.begin() + 4, ids.end()),
            (std::vector<std::string>{"lone1", "lone2"}));
}

// A thread sits several levels deep, yet one bad value in it refuses the whole branch answer.
// Unknown members such as "extra" are skipped with all they contain. An empty comment body is
// fine, but a null one is not.
TEST(GhAnswers, NestedRecordRules) {
  struct Case {
    std::string thread;
    bool ok;
  } cases[] = {
      {R"({"line":0,"comments":{"nodes":[{"id":"x"}]}})", true},
      {R"({"line":-1})", false},
      {R"({"line":4294967296})", false},
      {R"({"line":12.5})", false},
      {R"({"comments":{"nodes":[{"body":null}]}})", false},
      {R"({"comments":{"nodes":[{"body":""}]}})", true},
      {R"({"comments":{"nodes":[null]}})", false},
      {R"({"isResolved":true,"extra":{"a":[1,2,{"b":null}]}})", true},
      {R"({"path":"a","path":"b"})", false},
      // The array form: a left-out optional member is refused.
      {R"([true,"a",3,null])", true},
      {R"([true,"a",3])", false},
      {R"([])", false},
  };
  // The number is the one member the surrounding pull request needs here, so the outcome of a case
  // depends on its thread alone. The array form lists isResolved, path, line and comments in that
  // order.
  for (const Case& c : cases) {
    std::string answer =
        R"({"data":{"repository":{"open":{"nodes":[{"number":1,"reviewThreads":{"nodes":[)" +
        c.thread + "]}}]}}}}";
    EXPECT_EQ(read_branch_prs_answer(answer).has_value(), c.ok) << c.thread;
  }
  // Reviews refuse a repeated key as threads do. The message is checked here, as a bare failure
  // could have another cause.
  auto review = read_branch_prs_answer(
      R"({"data":{"repository":{"open":{"nodes":[{"number":1,"reviews":{"nodes":[{"state":"A","state":"B"}]}}]}}}})");
  ASSERT_FALSE(review);
  EXPECT_NE(review.error().find("duplicate field `state`"), std::string::npos) << review.error();
}

// Ten hits give three results. Dropped are the empty object, null, the text, the null repository
// (2), the empty repository name (3), the negative number and the hit without a number. An
// unreadable hit costs only itself, unlike a bad node in the marks answer.
TEST(GhAnswers, SearchSkipsUnreadableHitsAndKeepsGitHubsOrder) {
  std::string answer = R"({"data":{"viewer":{"login":"ann","organizations":{"nodes":[
      {"login":"acme"},{"login":""},{"login":"zeta"}]}},
    "search":{"nodes":[{},null,"text",
      {"number":1,"title":"t","repository":{"nameWithOwner":"acme/app","owner":{"__typename":"Organization"}}},
      {"number":2,"repository":null},
      {"number":3,"repository":{"nameWithOwner":""}},
      {"number":4,"repository":{"nameWithOwner":"ann/x","owner":{"__typename":"User"}},"number":5},
      {"number":-6,"repository":{"nameWithOwner":"ann/y"}},
      {"number":7,"repository":{"nameWithOwner":"ann/z"}},
      {"url":"u","repository":{"nameWithOwner":"ann/w"}}]}}})";
  auto found = read_pr_search_answer(answer);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->viewer, "ann");
  // The organization with an empty login is left out, and the others keep their order.
  EXPECT_EQ(found->orgs, (std::vector<std::string>{"acme", "zeta"}));
  ASSERT_EQ(found->prs.size(), 3u);
  EXPECT_EQ(found->prs[0].repo, "acme/app");
  EXPECT_TRUE(found->prs[0].owner_is_org);
  EXPECT_TRUE(found->prs[0].mark.listing);
  // Number 4 is followed by "number":5 in the same hit, and 5 wins. The marks reader refuses such
  // a repeat.
  EXPECT_EQ(found->prs[1].mark.number, 5u) << "a repeated key keeps its last value";
  EXPECT_FALSE(found->prs[1].owner_is_org);
  EXPECT_EQ(found->prs[2].repo, "ann/z");
  EXPECT_FALSE(found->prs[2].owner_is_org) << "no owner: not an organisation";

  // A null "data" is a failure here, whereas the marks reader takes it for an empty list. An empty
  // "data" object, just below, is accepted and gives empty fields.
  EXPECT_EQ(read_pr_search_answer(R"({"data":null})").error(), "GitHub answered with nothing");
  auto empty = read_pr_search_answer(R"({"data":{}})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::to_string(*empty), R"({"viewer":"","orgs":[],"prs":[]})");
  // The leniency is for hits: a login of the wrong type in the viewer fails the whole search.
  EXPECT_FALSE(read_pr_search_answer(R"({"data":{"viewer":{"login":null}}})"));
  EXPECT_EQ(read_pr_search_answer(R"({"data":{},"errors":[{"message":"bad q"}]})").error(),
            "bad q");
}

// A search hit reads as its repository and, from every other key, one
// RawPrMark; a hit that is no object or fails either part reads as none.
TEST(GhAnswers, ASearchHitIsItsRepositoryAndAPullRequestMark) {
  struct Row {
    const char* name;
    const char* hit;
    std::optional<uint64_t> number;  // none: the hit does not read
    // Whether the hit comes back with a repository. A hit without one still reads here, although
    // the search answer leaves such hits out.
    bool named;
  };
  const Row rows[] = {
      {"repository and number", R"({"number":3,"repository":{"nameWithOwner":"a/b"}})", 3, true},
      {"no repository", R"({"number":4})", 4, false},
      {"repository null", R"({"number":5,"repository":null})", 5, false},
      {"repository of the wrong type", R"({"number":6,"repository":7})", std::nullopt, false},
      {"no number", R"({"url":"u","repository":{"nameWithOwner":"a/b"}})", std::nullopt, false},
      {"not an object", R"("text")", std::nullopt, false},
      {"null", "null", std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto searched = read_raw_searched(Json::parse(row.hit));
    // Has to stop the row on a mismatch, since the lines below dereference both optionals.
    ASSERT_EQ(searched.has_value(), row.number.has_value());
    if (!searched) continue;
    EXPECT_EQ(searched->pr.number, *row.number);
    EXPECT_EQ(searched->repository.has_value(), row.named);
    if (row.named) EXPECT_EQ(searched->repository->name_with_owner, "a/b");
  }
}

// The reviewers merge two lists: latest reviews in their order, then requested reviewers not yet
// among them. bo approved and was asked again, so that entry keeps its first place but takes the
// state "requested" and the avatar from the request. The dismissed review, the null request and
// the request with an empty login add nobody.
TEST(GhAnswers, DetailReviewersAndLabels) {
  std::string answer = R"({"data":{"repository":{"pullRequest":{"body":"b","createdAt":"c",
    "author":{"login":"ann"},
    "labels":{"nodes":[{"name":"bug","color":"d73a4a"}]},
    "latestReviews":{"nodes":[{"state":"APPROVED","author":{"login":"bo","avatarUrl":"bo.png"}},
                              {"state":"DISMISSED","author":{"login":"cy"}},
                              {"state":"COMMENTED"},
                              {"state":"CHANGES_REQUESTED","author":{"login":"di"}}]},
    "reviewRequests":{"nodes":[{"requestedReviewer":{"__typename":"Team","name":"core","avatarUrl":"t.png"}},
                               {"requestedReviewer":null},{"requestedReviewer":{"login":""}},
                               {"requestedReviewer":{"login":"bo","avatarUrl":"bo2.png"}}]}}}}})";
  auto detail = read_pr_detail_answer(answer);
  ASSERT_TRUE(detail) << detail.error();
  // A review without an author is kept under an empty name, while a request with an empty login is
  // dropped. The team is shown by its name as it has no login, and the label colour gains a
  // leading "#".
  EXPECT_EQ(
      json::to_string(*detail),
      R"({"body":"b","createdAt":"c","authorAvatar":null,"labels":[{"name":"bug","color":"#d73a4a"}],)"
      R"("reviewers":[{"name":"bo","avatar":"bo2.png","state":"requested"},)"
      R"({"name":"","avatar":null,"state":"commented"},)"
      R"({"name":"di","avatar":null,"state":"changes_requested"},)"
      R"({"name":"core","avatar":"t.png","state":"requested"}]})");
  // A null at any of the three levels gives the same text, so a caller can't tell a missing
  // repository from a missing pull request.
  for (std::string none : {R"({"data":null})", R"({"data":{"repository":null}})",
                           R"({"data":{"repository":{"pullRequest":null}}})"}) {
    EXPECT_EQ(read_pr_detail_answer(none).error(), "GitHub did not find this pull request.");
  }
}

// The sizes catch accidental edits, whitespace included; a deliberate change to a query has to
// update its number here. kListingFields is counted apart, as it is text to be put in for
// $LISTING.
TEST(GhAnswers, QueryTextsHaveTheirLengths) {
  EXPECT_EQ(kListingFields.size(), 170u);
  EXPECT_EQ(kBranchQuery.size(), 1141u);
  EXPECT_EQ(kMarksQuery.size(), 491u);
  EXPECT_EQ(kSearchQuery.size(), 365u);
  EXPECT_EQ(with_listing("a $LISTING b $LISTING", "x"), "a x b x");
  EXPECT_EQ(with_listing("none", "x"), "none");
  // With an empty listing, the space before the placeholder and the line break after it meet,
  // which shows that $LISTING stood right behind reviewDecision and was removed completely.
  EXPECT_NE(with_listing(kMarksQuery, "").find("reviewDecision \n"), std::string::npos);
}

// Apart from the sentence for a missing gh, the phrases match in any letter case, as "GH AUTH
// LOGIN" shows. Order matters as well: the message about remotes that point to no known host also
// mentions `gh auth login`, yet must come out as NoRemote. Whatever matches nothing keeps its full
// text in Other.
TEST(GhAnswers, FailureClassesByTheirPhrases) {
  using namespace issues::unavailable;
  struct Case {
    std::string text;
    issues::PrUnavailable kind;
  } cases[] = {
      // Only the sentence at the very beginning, in this case, says gh is missing.
      {"GitHub CLI (gh) not found.", NoCli{}},
      {"GitHub CLI (gh) not found. Install it", NoCli{}},
      {"github cli (gh) not found.", Other{"github cli (gh) not found."}},
      {"x GitHub CLI (gh) not found.", Other{"x GitHub CLI (gh) not found."}},
      {"To get started with GitHub CLI, please run:  GH AUTH LOGIN", NotAuthenticated{}},
      {"no Authentication Token found", NotAuthenticated{}},
      {"gh: To use GitHub CLI in automation, set the GH_TOKEN environment variable.",
       NotAuthenticated{}},
      {"gh: Bad credentials (HTTP 401)", NotAuthenticated{}},
      {"HTTP 401: Bad credentials (https://ghe.test/api/graphql)\nTry authenticating with:  gh "
       "auth login",
       NotAuthenticated{}},
      {"401 Unauthorized", NotAuthenticated{}},
      {"fatal: not a git repository (or any of the parent directories): .git", NoRemote{}},
      {"no git remotes found", NoRemote{}},
      {"none of the git remotes configured for this repository point to a known GitHub host. To "
       "tell gh about a new GitHub host, please use `gh auth login`",
       NoRemote{}},
      {"Could not resolve to a Repository", Other{"Could not resolve to a Repository"}},
      {"ПРИВЕТ", Other{"ПРИВЕТ"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(issues::classify_gh_error(c.text), c.kind) << c.text;
    // The failure record has no kind set here, so its text is classified just like the plain
    // string.
    EXPECT_EQ(issues::classify_gh_error(GhFailure{.text = c.text}), c.kind) << c.text;
  }
  // A kind of not_found settles the class without a look at the text.
  EXPECT_EQ(
      issues::classify_gh_error(GhFailure{.kind = GhFailure::Kind::not_found, .text = "anything"}),
      issues::PrUnavailable(NoCli{}));
}

}  // namespace
}  // namespace nolm::github
