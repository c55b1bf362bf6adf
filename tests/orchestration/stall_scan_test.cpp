// The stall scan's rules: a pull request's status word, when a fix question
// is stale, which tasks are a bot's and in what order, and which rows a
// task gets when.
#include "orchestration/stall_scan.h"

#include <gtest/gtest.h>

namespace nolm::orchestration {
namespace {

using github::PrChecksState;
using github::PrMark;
using github::PrMarkState;
using records::SessionIndexItem;

// Checks the scan's rules on values built in memory, with no sessions and with the time passed in
// as a number. The helpers build a pull request, a session and a task's facts whose defaults
// describe the plain case, so a test spells out what differs; a default pull request is "ready".
// The status word from pr_status underlies the other rules: it decides whether a fix question is
// stale and which row build_stall_rows gives a task. That function also keeps ready times in a map
// owned by the caller, which must be passed again on the next scan for them to count.
PrMark mark(uint64_t number, std::optional<std::string> mergeable = "MERGEABLE",
            std::optional<std::string> merge_state = "CLEAN",
            PrChecksState checks = PrChecksState::Clear, bool draft = false,
            std::optional<std::string> review = std::nullopt,
            PrMarkState state = PrMarkState::Open) {
  PrMark pr;
  pr.number = number;
  pr.url = "https://github.com/acme/app/pull/" + std::to_string(number);
  pr.head_ref_name = "worktree-w";
  pr.mergeable = std::move(mergeable);
  pr.merge_state_status = std::move(merge_state);
  pr.checks_state = checks;
  pr.is_draft = draft;
  pr.review_decision = std::move(review);
  pr.state = state;
  return pr;
}

// The cases also fix which fact wins when several hold. Merged comes before a clean state, a
// conflict before running checks, and failing checks before draft. BLOCKED reads as "needsReview"
// when a review is required, and a missing or UNKNOWN merge value gives "unknown", not a guess.
TEST(PrStatus, EachStateHasItsWord) {
  struct Case {
    PrMark pr;
    std::string word;
  } cases[] = {
      {mark(1, "MERGEABLE", "CLEAN", PrChecksState::Clear, false, std::nullopt,
            PrMarkState::Merged),
       "merged"},
      {mark(1, "CONFLICTING", "CLEAN", PrChecksState::Running), "conflict"},
      {mark(1, "MERGEABLE", "DIRTY"), "conflict"},
      {mark(1), "ready"},
      {mark(1, std::nullopt), "unknown"},
      {mark(1, "UNKNOWN"), "unknown"},
      {mark(1, "MERGEABLE", std::nullopt), "unknown"},
      {mark(1, "MERGEABLE", "UNKNOWN"), "unknown"},
      {mark(1, "MERGEABLE", "BEHIND"), "behind"},
      {mark(1, "MERGEABLE", "BLOCKED"), "blocked"},
      {mark(1, "MERGEABLE", "UNSTABLE"), "checksFailing"},
      {mark(1, "MERGEABLE", "CLEAN", PrChecksState::Running), "checksRunning"},
      {mark(1, "MERGEABLE", "CLEAN", PrChecksState::Failing), "checksFailing"},
      {mark(1, "MERGEABLE", "CLEAN", PrChecksState::Clear, true), "draft"},
      {mark(1, "MERGEABLE", "CLEAN", PrChecksState::Failing, true), "checksFailing"},
      {mark(1, "MERGEABLE", "CLEAN", PrChecksState::Clear, false, "CHANGES_REQUESTED"),
       "changesRequested"},
      {mark(1, "MERGEABLE", "BLOCKED", PrChecksState::Clear, false, "REVIEW_REQUIRED"),
       "needsReview"},
      {mark(1, "MERGEABLE", "CLEAN", PrChecksState::Clear, false, "APPROVED"), "ready"},
  };
  for (const auto& c : cases) {
    // The cases have no names, so the pull request is printed to show which one failed.
    EXPECT_EQ(pr_status(c.pr), c.word) << json::to_string(c.pr);
  }
}

TEST(FixIsStale, OnlyAnotherNumberOrAKnownOtherStatus) {
  // The question was asked about #7 while its status was "behind".
  const stalls::FixAsk asked{"s1", 7, "behind", 1};
  struct Case {
    PrMark now;
    bool stale;
  } cases[] = {
      {mark(8, "MERGEABLE", "BEHIND"), true}, {mark(7, "MERGEABLE", "BEHIND"), false},
      {mark(7, std::nullopt), false},         {mark(7), true},
      {mark(7, "CONFLICTING"), true},
  };
  for (const auto& c : cases) {
    // #8 is stale by its number though it is behind as well. #7 without a mergeable value reads as
    // "unknown", which proves nothing, so the question stands. #7 as "ready" or "conflict" is a
    // known change and makes it stale.
    EXPECT_EQ(fix_is_stale(asked, c.now), c.stale) << json::to_string(c.now);
  }
  // A draft's failing checks are the draft itself.
  const stalls::FixAsk draft_asked{"s1", 7, "draft", 1};
  // pr_status calls this pull request "checksFailing", so comparing the words alone would wrongly
  // drop the question.
  EXPECT_FALSE(
      fix_is_stale(draft_asked, mark(7, "MERGEABLE", "CLEAN", PrChecksState::Failing, true)));
}

// The modified stamp is set to the created one, so neither is left empty.
SessionIndexItem session(const std::string& id, std::optional<std::string> parent,
                         const std::string& created) {
  SessionIndexItem item;
  item.session_id = id;
  item.parent_session_id = std::move(parent);
  item.created = created;
  item.modified = created;
  return item;
}

TEST(BotTasks, DepthFirstNewestFirstBelowTheChats) {
  std::vector<SessionIndexItem> sessions = {
      session("chat", std::nullopt, "2026-01-01T00:00:00Z"),
      session("old", "chat", "2026-01-01T01:00:00Z"),
      session("new", "chat", "2026-01-01T02:00:00Z"),
      session("old-child", "old", "2026-01-01T03:00:00Z"),
      session("loop", "loop", "2026-01-01T04:00:00Z"),
      session("elsewhere", "other-chat", "2026-01-01T05:00:00Z"),
      session("bad-stamp", "chat", "yesterday"),
      session("archived", "chat", "2026-01-01T06:00:00Z"),
      session("routine", "chat", "2026-01-01T07:00:00Z"),
      session("orphan", "gone", "2026-01-01T08:00:00Z"),
  };
  // These indexes follow the list above: 7 is "archived", 8 is "routine" and 9 is "orphan".
  // Inserting an entry earlier means changing them.
  sessions[7].archived = true;
  sessions[8].routine_run = "r1";
  // Its parent is gone; the chat adopted it.
  sessions[9].adopted_by = "chat";
  std::vector<std::string> ids;
  for (const auto& t : bot_tasks(sessions, {"chat"})) ids.push_back(t.session_id);
  // Siblings run from newest to oldest: orphan 08:00, new 02:00, old 01:00, then the unreadable
  // stamp last. old-child (03:00) is newer than "new" but follows its parent. "loop" is its own
  // parent and "elsewhere" hangs below another chat, so neither is reached; the chat itself is not
  // listed.
  EXPECT_EQ(ids, (std::vector<std::string>{"orphan", "new", "old", "old-child", "bad-stamp"}));
}

// With pr_known set, an empty `pr` means the task has no pull request. Without it, the same empty
// value would mean that nobody knows yet.
git::TaskFacts facts(const std::string& id, std::optional<PrMark> pr, const std::string& modified) {
  git::TaskFacts f;
  f.item.session_id = id;
  f.item.modified = modified;
  f.pr = std::move(pr);
  f.pr_known = true;
  return f;
}

TEST(StallRows, EachTaskGetsItsRowWhenItsTimeCame) {
  // The clock stands at 10:10; a change at 10:08 is exactly two minutes old.
  const int64_t now = 1767261600000 + 600000;  // 2026-01-01T10:10:00Z
  // Sits exactly on the threshold, so the rows expected for it show that the limit is inclusive.
  const std::string two_min = "2026-01-01T10:08:00Z";
  const std::string fresh = "2026-01-01T10:09:00Z";
  struct Case {
    std::string name;
    git::TaskFacts facts;
    std::optional<std::string> key;  // none: no row
    bool fix = false;
  };
  std::vector<Case> cases;
  // A waiting key is the id, the kind and the modified stamp, so any change to the task makes a
  // new key.
  cases.push_back({"waiting", facts("a", std::nullopt, two_min), "a:waiting:" + two_min});
  cases.push_back({"too soon", facts("b", std::nullopt, fresh), std::nullopt});
  // A ready key also holds the pull request's number, here 3.
  cases.push_back({"ready", facts("c", mark(3), two_min), "c:ready:3:" + two_min});
  auto fix_fresh = facts("d", mark(4, "CONFLICTING"), fresh);
  // A fresh status lets a fix row appear at once, though the task changed just a minute ago.
  fix_fresh.pr_fresh = true;
  cases.push_back({"fix at once", fix_fresh, "d:conflict:" + fresh, true});
  // The same conflict and the same age, but without the fresh flag the row has to wait.
  cases.push_back({"fix not fresh", facts("e", mark(5, "CONFLICTING"), fresh), std::nullopt});
  cases.push_back({"running",
                   facts("f", mark(6, "MERGEABLE", "CLEAN", PrChecksState::Running), two_min),
                   std::nullopt});
  // A merged pull request doesn't fall back to a waiting row, even though the task is old enough
  // for one.
  cases.push_back({"merged",
                   facts("g",
                         mark(7, "MERGEABLE", "CLEAN", PrChecksState::Clear, false, std::nullopt,
                              PrMarkState::Merged),
                         two_min),
                   std::nullopt});
  auto aside = facts("h", std::nullopt, two_min);
  aside.item.aside = true;
  cases.push_back({"aside", aside, std::nullopt});
  auto later = facts("i", std::nullopt, two_min);
  // This is 50 minutes after `now`, so the task is due to go on by itself.
  later.item.continue_at = "2026-01-01T11:00:00Z";
  cases.push_back({"continueAt", later, std::nullopt});
  auto busy = facts("j", std::nullopt, two_min);
  busy.busy = true;
  cases.push_back({"busy", busy, std::nullopt});
  auto asking = facts("k", std::nullopt, two_min);
  asking.asking = true;
  cases.push_back({"asking", asking, std::nullopt});
  auto unknown = facts("l", std::nullopt, two_min);
  // It might have a pull request that is ready or broken, so no row is given, not even a waiting
  // one.
  unknown.pr_known = false;
  cases.push_back({"list unknown", unknown, std::nullopt});
  // Failing checks on a draft are no fix to ask for, so the row is a waiting one in spite of the
  // "checksFailing" status.
  cases.push_back({"draft failing",
                   facts("m", mark(8, "MERGEABLE", "CLEAN", PrChecksState::Failing, true), two_min),
                   "m:waiting:" + two_min});
  // The stamp can't be read, but a fresh fix needs no age, and the raw text "never" goes into the
  // key as it is.
  cases.push_back({"bad stamp, fresh fix",
                   [] {
                     auto f = facts("n", mark(9, "MERGEABLE", "BEHIND"), "never");
                     f.pr_fresh = true;
                     return f;
                   }(),
                   "n:behind:never", true});
  // A waiting row does need an age, and none can be worked out from this stamp.
  cases.push_back({"bad stamp", facts("o", std::nullopt, "never"), std::nullopt});
  for (const auto& c : cases) {
    // A new map for each case keeps one case's ready times from reaching the next.
    std::map<std::string, int64_t> ready_since;
    auto rows = build_stall_rows({ScanTask{c.facts, {}}}, ready_since, now);
    if (!c.key) {
      EXPECT_TRUE(rows.empty()) << c.name;
      continue;
    }
    // Stops the test here if there is no row, since rows[0] is read next.
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].row.key, *c.key) << c.name;
    EXPECT_EQ(rows[0].fix.has_value(), c.fix) << c.name;
  }
}

TEST(StallRows, AReadyRowIsKeptCheckingWhileTheStatusIsUnknown) {
  const int64_t start = 1767261600000;  // 10:00
  const std::string changed = "2026-01-01T09:00:00Z";
  // Kept across all the calls below; it is how a later scan knows since when the pull request has
  // been ready.
  std::map<std::string, int64_t> ready_since;
  auto rows_at = [&](PrMark pr, int64_t now) {
    return build_stall_rows({ScanTask{facts("t", pr, changed), {}}}, ready_since, now);
  };
  // Ready at the first look: its since is the change, long past.
  auto first = rows_at(mark(3), start);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].row.kind, StallKind::Ready);
  EXPECT_FALSE(first[0].row.checking);
  // A missing mergeable value reads as "unknown". The ready row stays, marked as checking, so a
  // brief gap in the status doesn't make it vanish.
  auto unknown = rows_at(mark(3, std::nullopt), start + 1000);
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_TRUE(unknown[0].row.checking);
  // Blocked forgets it; ready again waits two minutes from then.
  EXPECT_EQ(rows_at(mark(3, "MERGEABLE", "BLOCKED"), start + 2000).size(), 1u) << "a waiting row";
  // The earlier ready time was dropped, so the count starts at this look, not at the change at
  // 09:00, which would have given a row at once.
  EXPECT_TRUE(rows_at(mark(3), start + 3000).empty());
  // One millisecond short of the threshold.
  EXPECT_TRUE(rows_at(mark(3), start + 3000 + kStallThresholdMs - 1).empty());
  auto again = rows_at(mark(3), start + 3000 + kStallThresholdMs);
  ASSERT_EQ(again.size(), 1u);
  // The row dates from the look that found it ready again, and the later looks did not move that
  // time.
  EXPECT_EQ(again[0].row.since, start + 3000);
}

}  // namespace
}  // namespace nolm::orchestration
