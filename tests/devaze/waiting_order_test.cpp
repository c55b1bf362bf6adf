// The pending requests' waiting order, hidden marks and background counts.
#include <gtest/gtest.h>

#include "main/waiting.h"

namespace nolm::devaze {
namespace {

// Makes a pending request whose ask list holds one default Question; the fields not set here keep
// their own defaults.
AskEntry ask(std::string session, std::string request) {
  AskEntry e;
  e.session_id = std::move(session);
  e.request_id = std::move(request);
  e.ask = std::vector<Question>{Question{}};
  return e;
}

// Reduces rows to their ids so that order can be compared as text. The ids are copied, so the
// result does not depend on the rows once this returns.
std::vector<std::string> ids(const std::vector<const AskEntry*>& rows) {
  std::vector<std::string> out;
  for (const auto* r : rows) out.push_back(r->request_id);
  return out;
}

TEST(DevazeWaitingOrder, OrderCases) {
  struct Case {
    const char* what;
    // A map hands sessions over sorted by key text, but each vector keeps its stored order, which
    // the expected rows depend on.
    std::map<std::string, std::vector<std::string>> stored;  // session → request ids
    // May leave out stored ids: in the first case x has no position, so it lands after a and b.
    std::vector<std::string> order;
    std::set<std::string> hidden;
    std::vector<std::string> keys;
    // Only the sessions named here have their rows compared; an empty map leaves the case to its
    // keys alone.
    std::map<std::string, std::vector<std::string>> rows;
  };
  const Case cases[] = {
      {"rows by position, unplaced after in stored order",
       {{"s", {"b", "x", "a"}}},
       {"a", "b"},
       {},
       {"s"},
       {{"s", {"a", "b", "x"}}}},
      {"all hidden: no rows, no key",
       {{"s", {"a"}}, {"t", {"b"}}},
       {"a", "b"},
       {"a"},
       {"t"},
       {{"s", {}}, {"t", {"b"}}}},
      {"unplaced first rows ordered by key text",
       {{"zeta", {"q"}}, {"alpha", {"r"}}, {"mid", {"p"}}},
       {"p"},
       {},
       {"mid", "alpha", "zeta"},
       {}},
      {"empty order: key text, stored rows",
       {{"b", {"2", "1"}}, {"a", {"9"}}},
       {},
       {},
       {"a", "b"},
       {{"b", {"2", "1"}}}},
      {"sessions by their first visible row",
       {{"s1", {"r3", "r1"}}, {"s2", {"r2"}}},
       {"r1", "r2", "r3"},
       {"r1"},
       {"s2", "s1"},
       {{"s1", {"r3"}}}},
  };
  for (const auto& c : cases) {
    WaitingData w;
    // Fills the groups directly instead of through add_request, so that stored order and
    // request_order can disagree.
    for (const auto& [session, requests] : c.stored)
      for (const auto& r : requests) w.pending_requests[session].push_back(ask(session, r));
    w.request_order = c.order;
    w.hidden_request_ids = c.hidden;
    // In the last case r1 is hidden, so s1 is placed by r3 at position 2, behind s2 with r2 at
    // position 1.
    EXPECT_EQ(w.ordered_group_keys(), c.keys) << c.what;
    for (const auto& [session, expected] : c.rows)
      EXPECT_EQ(ids(w.rows_of_group(session)), expected) << c.what << " " << session;
  }
  // More than twenty rows sort the same way.
  WaitingData many;
  std::vector<std::string> expected;
  // The condition decrements before the body runs, so the stored order is r29 down to r0.
  for (int i = 30; i-- > 0;)
    many.pending_requests["s"].push_back(ask("s", "r" + std::to_string(i)));
  // Only even ids get a position, and in ascending order, the reverse of how they are stored.
  for (int i = 0; i < 30; i += 2) many.request_order.push_back("r" + std::to_string(i));
  for (const auto& r : many.request_order) expected.push_back(r);
  // The odd ids all tie as unplaced, so they must keep their stored order, r29 down to r1. A sort
  // that shuffles ties fails here.
  for (int i = 30; i-- > 0;)
    if (i % 2) expected.push_back("r" + std::to_string(i));
  EXPECT_EQ(ids(many.rows_of_group("s")), expected);
}

// One WaitingData goes through the whole test, so each step starts from what the step before left
// behind.
TEST(DevazeWaitingOrder, ChangesSayWhenARequestIsNew) {
  WaitingData w;
  EXPECT_TRUE(w.add_request(ask("s1", "r1")));
  EXPECT_FALSE(w.add_request(ask("s1", "r1")));  // raised twice: kept once
  EXPECT_EQ(w.pending_requests["s1"].size(), 1u);
  EXPECT_TRUE(w.add_request(ask("s2", "r2")));
  EXPECT_EQ(w.request_order, (std::vector<std::string>{"r1", "r2"}));

  // Naming a session hides its requests alone; std::nullopt, used below, hides those of all
  // sessions.
  w.hide_requests(std::string("s1"));
  EXPECT_EQ(w.hidden_request_ids, (std::set<std::string>{"r1"}));
  // A new arrival brings back what was set aside.
  EXPECT_TRUE(w.add_request(ask("s2", "r3")));
  EXPECT_TRUE(w.hidden_request_ids.empty());

  w.hide_requests(std::nullopt);
  EXPECT_EQ(w.hidden_request_ids.size(), 3u);
  // A snapshot without r1 forgets it, its place and its mark; r4 is new.
  EXPECT_TRUE(w.replace_from_live_state(
      {ask("s2", "r2"), ask("s2", "r3"), ask("s3", "r4"), ask("s3", "r4")}, {{"s3", 2}}));
  // r2 and r3 keep their places and r4 joins at the end, once, although the snapshot lists it
  // twice.
  EXPECT_EQ(w.request_order, (std::vector<std::string>{"r2", "r3", "r4"}));
  EXPECT_TRUE(w.hidden_request_ids.empty());
  EXPECT_EQ(w.pending_requests["s3"].size(), 1u);
  // Uses contains because operator[] would create the very group that must be absent.
  EXPECT_FALSE(w.pending_requests.contains("s1"));

  // A snapshot with nothing new keeps marks only of what is still pending.
  w.hide_requests(std::nullopt);
  EXPECT_FALSE(w.replace_from_live_state({ask("s2", "r2"), ask("s3", "r4")}, {{"s3", 2}}));
  // r3 was hidden too, but the snapshot dropped it, so its mark goes with it.
  EXPECT_EQ(w.hidden_request_ids, (std::set<std::string>{"r2", "r4"}));

  // Background tasks hold a session's requests.
  EXPECT_FALSE(w.drop_session_requests("s3"));
  // The last snapshot gave s3 a count of 2, so the drop above is refused until the count is set to
  // 0.
  EXPECT_TRUE(w.pending_requests.contains("s3"));
  w.background_task_counts["s3"] = 0;
  w.drop_session_requests("s3");
  EXPECT_FALSE(w.pending_requests.contains("s3"));
  EXPECT_EQ(w.request_order, (std::vector<std::string>{"r2"}));

  // r2 was still hidden here. Removing a group's last request must clear its mark and place and
  // leave no empty group behind.
  EXPECT_FALSE(w.remove_request("s2", "r2"));
  EXPECT_TRUE(w.pending_requests.empty());
  EXPECT_TRUE(w.request_order.empty());
  EXPECT_TRUE(w.hidden_request_ids.empty());
}

}  // namespace
}  // namespace nolm::devaze
