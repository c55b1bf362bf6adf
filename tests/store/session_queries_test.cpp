// Questions asked of the session index: entries by id and by settled state,
// parents with their adopter fallback, ancestor walks bounded at 8 entries,
// and hidden children.

#include "store/session_queries.h"

#include <gtest/gtest.h>

#include "index_support.h"

namespace nolm::store {
namespace {

using records::SessionIndexItem;
using testing::by_id;
using testing::family;
using testing::IndexTest;
using testing::item;

// Turns a null pointer into "none", so that a missing entry can be compared like an id.
std::string id_of(const SessionIndexItem* e) { return e ? e->session_id : "none"; }

// Keeps three outcomes apart: a failed query gives "error: " and its message, an empty answer
// gives "none", and an entry gives its id. A failure can thus not pass for "not found".
std::string id_of(const Result<std::optional<SessionIndexItem>>& r) {
  if (!r) return "error: " + r.error();
  return *r ? (*r)->session_id : "none";
}

// A chain c → a1 → a2 → … → a9 (each the parent of the one before), the
// ancestors a1..a{settled} settled.
SessionList chain(int settled) {
  // c stands at list[0] and each a{i} at list[i]; the tests edit entries by these positions.
  SessionList list{item("c")};
  list[0].parent_session_id = "a1";
  // a9 gets no parent and so ends the chain. chain(8) settles a1 to a8 and leaves c and a9 live.
  for (int i = 1; i <= 9; ++i) {
    SessionIndexItem a = item("a" + std::to_string(i));
    if (i < 9) a.parent_session_id = "a" + std::to_string(i + 1);
    a.archived = i <= settled;
    list.push_back(a);
  }
  return list;
}

TEST_F(IndexTest, FindSessionMatchesIdsExactlyAndTakesTheFirst) {
  SessionIndexItem first = item("dup");
  first.title = "first";
  SessionIndexItem second = item("dup");
  second.title = "second";
  // The two entries with the same id differ only in title, which is how the test tells which one
  // was returned.
  seed({item("Abc"), first, second});
  EXPECT_EQ(id_of(run(find_session("abc"))), "none");
  EXPECT_EQ(id_of(run(find_session("Abc"))), "Abc");
  auto dup = run(find_session("dup"));
  ASSERT_TRUE(dup && *dup);
  EXPECT_EQ((*dup)->title, "first");
}

TEST_F(IndexTest, ListsBySettledStateInIndexOrder) {
  // Runs before seed(), as a missing index must read as an empty list and not as an error.
  auto none = run(list_sessions_by_archived(false));  // no index at all
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  // The fields of a node are id, parent, adopter, settled and hidden. The ids run backwards
  // through the alphabet, so a result sorted by id would not pass.
  seed(family({{"z", nullptr, nullptr, true}, {"y"}, {"x", nullptr, nullptr, true}, {"w"}}));
  auto ids = [&](bool archived) {
    std::vector<std::string> out;
    auto listed = run(list_sessions_by_archived(archived));
    for (const auto& e : *listed) out.push_back(e.session_id);
    return out;
  };
  EXPECT_EQ(ids(true), (std::vector<std::string>{"z", "x"}));
  EXPECT_EQ(ids(false), (std::vector<std::string>{"y", "w"}));
}

TEST(SessionParents, ParentOrElseAdopter) {
  SessionList list = family({{"p"}, {"q"}, {"q"}, {"g"}});
  list[2].title = "second q";
  struct Case {
    const char* name;
    testing::Node entry;
    const char* parent;  // id, or "none"
  };
  const Case cases[] = {
      {"parent present", {"c", "p", "q"}, "p"},
      {"parent missing, adopter present", {"c", "gone", "q"}, "q"},
      {"parent missing, no adopter", {"c", "gone"}, "none"},
      {"own id as parent falls back to the adopter", {"q", "q", "p"}, "p"},
      {"own id as adopter", {"g", nullptr, "g"}, "none"},
      {"neither", {"c"}, "none"},
  };
  for (const auto& c : cases) {
    // The entry asked about is built apart from the list, so its own id need not occur there. In
    // the "own id as parent" case q is in the list and must still not be taken as its own parent.
    SessionList entry = family({c.entry});
    EXPECT_EQ(id_of(find_parent_session(list, entry[0])), c.parent) << c.name;
  }
  SessionList child = family({{"c", "q"}});
  // Compares addresses, since both q entries have the same id. The result points into the list
  // passed in and is valid only as long as that list is.
  EXPECT_EQ(find_parent_session(list, child[0]), &list[1]);  // the earlier of two
  EXPECT_EQ(find_parent_session({}, child[0]), nullptr);
}

TEST(SessionParents, AncestorWalksExamineAtMostEightEntries) {
  // a1..a8 settled: the 9th ancestor is live but out of reach.
  SessionList list = chain(8);
  // The walk begins with the entry itself, so a live c is its own answer.
  EXPECT_EQ(id_of(find_ancestor(list, list[0], std::nullopt)), "c");
  // Starting at a1, the eight entries are a1 to a8, all settled; a9 would be the ninth.
  EXPECT_EQ(id_of(find_ancestor(list, list[1], std::nullopt)), "none");
  list = chain(7);
  // Now a8 is live and is the eighth entry counted from a1, the last one within reach.
  EXPECT_EQ(id_of(find_ancestor(list, list[1], std::nullopt)), "a8");
  // Settled start and 7 settled ancestors: the 8th ancestor is not examined.
  list = chain(8);
  list[0].archived = true;
  list[8].archived = false;  // a8, the 8th ancestor of c
  // c uses up one of the eight, so from here the walk ends at a7 and does not see the live a8.
  EXPECT_EQ(id_of(find_ancestor(list, list[0], std::nullopt)), "none");
  list[7].archived = false;  // a7
  EXPECT_EQ(id_of(find_ancestor(list, list[0], std::nullopt)), "a7");
  // The excluded id is skipped even when live.
  list = chain(0);
  EXPECT_EQ(id_of(find_ancestor(list, list[0], "c")), "a1");

  // Each entry is the parent of the other and both are settled, so the walk finds no live entry
  // and no end of the chain. It must still come to a stop.
  SessionList loop = family({{"a", "b", nullptr, true}, {"b", "a", nullptr, true}});
  EXPECT_EQ(find_ancestor(loop, loop[0], std::nullopt), nullptr);
  EXPECT_FALSE(ancestry_contains(loop, loop[0], {"x"}));
}

TEST(SessionParents, AncestryContainsWithinEightEntries) {
  SessionList list = chain(0);
  EXPECT_FALSE(ancestry_contains(list, list[0], {}));
  EXPECT_TRUE(ancestry_contains(list, list[0], {"c"}));
  // One matching id is enough, and unknown ids do no harm. a7 is the eighth entry counting c, and
  // a8 below is the ninth.
  EXPECT_TRUE(ancestry_contains(list, list[0], {"zz", "a7"}));
  EXPECT_FALSE(ancestry_contains(list, list[0], {"a8"}));
}

TEST_F(IndexTest, AncestorQueriesReadTheIndex) {
  seed(chain(8));
  SessionIndexItem c = item("c");
  c.parent_session_id = "a1";
  // This walk leaves out c, although c is live, and spends its eight entries on a1 to a8.
  EXPECT_EQ(id_of(run(ancestor_session(c))), "none");  // a9 is the 9th ancestor
  EXPECT_EQ(id_of(run(nearest_unarchived_session(c))), "c");
  EXPECT_EQ(id_of(run(parent_session(c))), "a1");

  seed(chain(7));
  // a8 is in reach because the count starts at the parent; a walk that starts at c ends at a7.
  EXPECT_EQ(id_of(run(ancestor_session(c))), "a8");
  SessionIndexItem orphan = item("o");
  EXPECT_EQ(id_of(run(ancestor_session(orphan))), "none");
  EXPECT_EQ(*run(session_ancestry_contains(c, {"a7"})), true);
  EXPECT_EQ(*run(session_ancestry_contains(c, {})), false);
}

TEST_F(IndexTest, HiddenChildrenAreTheDirectHiddenOnes) {
  seed(family({
      {"root"},
      {"shown", "root"},
      {"hidden", "root", nullptr, false, true},
      {"grandchild", "hidden", nullptr, false, true},
      {"adopted", "gone", "root", false, true},
      {"elsewhere", "shown", "root", false, true},  // its parent exists, so it is not root's
  }));
  // "adopted" counts because its parent is not in the index and its adopter is root. "shown" is
  // not hidden, and "grandchild" belongs to "hidden", one level further down.
  auto children = run(hidden_children("root"));
  ASSERT_TRUE(children) << children.error();
  std::vector<std::string> ids;
  for (const auto& e : *children) ids.push_back(e.session_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"hidden", "adopted"}));
  // The one child is "elsewhere": its existing parent wins over its adopter.
  EXPECT_TRUE(run(hidden_children("shown"))->size() == 1);
  EXPECT_TRUE(run(hidden_children("nobody"))->empty());
}

TEST_F(IndexTest, QueriesFailWithTheIndexError) {
  // An empty object is valid JSON but not accepted as an index, so the queries must report an
  // error and not an empty list.
  write_index("{}");
  auto found = run(find_session("a"));
  ASSERT_FALSE(found);
  // rfind with position 0 can match only at the start, so this checks the prefix with the file's
  // path and leaves the rest of the message open.
  EXPECT_EQ(found.error().rfind("could not parse " + index_file().string(), 0), 0u);
  EXPECT_FALSE(run(hidden_children("a")));
  EXPECT_FALSE(run(list_sessions_by_archived(true)));
}

}  // namespace
}  // namespace nolm::store
