// The facts of one local task: which of asking, busy and background holds,
// and which pull request of the project's listing belongs to its branch.

#include "git/task_facts.h"

#include <gtest/gtest.h>

namespace nolm::git {
namespace {

using namespace std::chrono_literals;
using github::PrMark;
using github::PrMarkState;

// The path "/p" is the key the listings below are stored under, and "feature" is the branch their
// matching pull requests carry, so a test only has to change the field it is about.
records::SessionIndexItem task(std::string id) {
  records::SessionIndexItem item;
  item.session_id = std::move(id);
  item.project_path = "/p";
  item.branch = "feature";
  return item;
}

PrMark pr(std::uint64_t number, std::string branch, bool draft = false,
          PrMarkState state = PrMarkState::Open) {
  PrMark mark;
  mark.number = number;
  mark.url = "u" + std::to_string(number);
  mark.head_ref_name = std::move(branch);
  mark.is_draft = draft;
  mark.state = state;
  return mark;
}

// At most one of the three flags holds. "a" is in both the asking and background sets and is in
// progress, yet only asking is reported. "both" is in the background set but also in the ignored
// one, so nothing is left to report.
TEST(TaskFacts, AskingBeforeBusyBeforeCountedBackground) {
  TaskSets sets{.asking = {"a"}, .background = {"a", "bg", "both"}, .background_ignored = {"both"}};
  struct Case {
    std::string id;
    records::SessionStatus status;
    bool asking, busy, background;
  } cases[] = {
      {"a", records::SessionStatus::InProgress, true, false, false},
      {"run", records::SessionStatus::InProgress, false, true, false},
      {"bg", records::SessionStatus::Idle, false, false, true},
      {"both", records::SessionStatus::Idle, false, false, false},
      {"idle", records::SessionStatus::Completed, false, false, false},
  };
  for (const auto& c : cases) {
    auto item = task(c.id);
    item.status = c.status;
    // With no listings and no times, every pull request fact must stay unset, which the last check
    // in the loop relies on.
    auto facts = local_task_facts(item, sets, {}, {});
    EXPECT_EQ(facts.asking, c.asking) << c.id;
    EXPECT_EQ(facts.busy, c.busy) << c.id;
    EXPECT_EQ(facts.background, c.background) << c.id;
    EXPECT_EQ(facts.item, item);
    EXPECT_FALSE(facts.pr || facts.pr_known || facts.pr_fresh || facts.offline || facts.machine);
  }
}

// The cases fix the ranking: an open ready pull request beats an open draft, and a draft beats a
// merged one. The order in the listing decides only between equals, so 4 wins over 5. Another
// branch's pull request never counts, even when it is open and the match is merged.
TEST(TaskFacts, ThePullRequestOfTheBranchByRank) {
  struct Case {
    const char* name;
    std::vector<PrMark> prs;
    std::optional<std::uint64_t> chosen;
  } cases[] = {
      {"a ready one after a draft", {pr(1, "feature", true), pr(2, "feature")}, 2},
      {"merged first, then open",
       {pr(1, "feature", false, PrMarkState::Merged), pr(2, "feature", true)},
       2},
      {"merged alone", {pr(1, "other"), pr(3, "feature", false, PrMarkState::Merged)}, 3},
      {"equal ranks keep the first", {pr(4, "feature"), pr(5, "feature")}, 4},
      {"open before merged stays",
       {pr(6, "feature", true), pr(7, "feature", false, PrMarkState::Merged)},
       6},
      {"no match", {pr(8, "other")}, std::nullopt},
      {"empty listing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::map<std::string, PrListingSnapshot> listings{{"/p", {c.prs, {}, true}}};
    auto facts = local_task_facts(task("t"), {}, listings, {});
    // This must stop the test on a mismatch, because the number is read through the optional just
    // below.
    ASSERT_EQ(facts.pr.has_value(), c.chosen.has_value()) << c.name;
    if (c.chosen) {
      EXPECT_EQ(facts.pr->number, *c.chosen) << c.name;
    }
  }

  // A removed worktree's session goes by its stored branch; a live one by
  // the worktree's branch.
  std::map<std::string, PrListingSnapshot> listings{
      {"/p", {{pr(1, "feature"), pr(2, "worktree-w")}, {}, true}}};
  // With a worktree name "w" the branch looked for is "worktree-w", so number 2 is found although
  // the stored branch is still "feature".
  auto item = task("t");
  item.worktree_name = "w";
  EXPECT_EQ(local_task_facts(item, {}, listings, {}).pr->number, 2u);
  item.worktree_removed = true;
  EXPECT_EQ(local_task_facts(item, {}, listings, {}).pr->number, 1u);
  // With the worktree removed and no stored branch there is nothing to match. The lookup does not
  // fall back to "worktree-w", which the listing still holds.
  item.branch.reset();
  EXPECT_FALSE(local_task_facts(item, {}, listings, {}).pr.has_value());
}

TEST(TaskFacts, KnownAndFreshListings) {
  // A listing is fresh only when it is known and strictly later than the task's time: taken at
  // 1000h, it is fresh for a task at 999h but not for one at 1000h.
  auto at = std::chrono::system_clock::time_point{} + 1000h;
  struct Case {
    bool known;
    std::optional<std::chrono::hours> session_time;  // none: no time kept
    bool pr_known, pr_fresh;
  } cases[] = {
      {true, 999h, true, true},          {true, 1000h, true, false},  {true, 1001h, true, false},
      {true, std::nullopt, true, false}, {false, 999h, false, false},
  };
  for (const auto& c : cases) {
    std::map<std::string, PrListingSnapshot> listings{{"/p", {{pr(1, "feature")}, at, c.known}}};
    TaskTimes times;
    // Without an entry in the map even a known listing is not fresh.
    if (c.session_time) times["t"] = std::chrono::system_clock::time_point{} + *c.session_time;
    auto facts = local_task_facts(task("t"), {}, listings, times);
    EXPECT_EQ(facts.pr_known, c.pr_known);
    EXPECT_EQ(facts.pr_fresh, c.pr_fresh);
    // An unknown listing still gives the matching pull request.
    ASSERT_TRUE(facts.pr.has_value());
  }
  // The expected text ends with the closing brace, so it fixes the order of the last keys and
  // requires a missing pull request to be written as null instead of being left out.
  auto text = json::to_string(local_task_facts(task("t"), {}, {}, {}));
  EXPECT_NE(
      text.find(
          R"(,"busy":false,"asking":false,"background":false,"pr":null,"prFresh":false,"prKnown":false,"offline":false})"),
      std::string::npos)
      << text;
}

}  // namespace
}  // namespace nolm::git
