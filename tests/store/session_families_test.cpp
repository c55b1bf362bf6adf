// Session families: attaching a session as a task hides it and its
// descendants, adoption walks up to the nearest live ancestor within 8
// entries, detaching clears the links, and the hidden family is listed
// nearest first.

#include "store/session_families.h"

#include <gtest/gtest.h>

#include "index_support.h"

namespace nolm::store {
namespace {

using records::SessionIndexItem;
using testing::by_id;
using testing::family;
using testing::IndexTest;
using testing::kCreated;
using testing::Node;
using Ids = std::vector<std::string>;

// Returns the adopter by value, so a caller may pass a temporary list such as sessions_now().
// "none" stands for no adopter, which lets one string comparison cover both outcomes.
std::string adopter(const SessionList& list, std::string_view id) {
  return by_id(list, id).adopted_by.value_or("none");
}

TEST(Adoption, ChildrenOfASettledRootGoToItsLiveParent) {
  // The third value of a node is its adopter, the fourth marks it archived, which is what settled
  // means here, and the fifth marks it hidden.
  SessionList list =
      family({{"p"}, {"r", "p", nullptr, true}, {"c1", "r"}, {"c2", "r"}, {"g", "c1"}});
  // The result names only entries whose adopter changed. g had none and keeps none, so it is
  // absent.
  EXPECT_EQ(reassign_adopters(list, "r", std::nullopt), (Ids{"c1", "c2"}));
  EXPECT_EQ(adopter(list, "c1"), "p");
  EXPECT_EQ(adopter(list, "c2"), "p");
  EXPECT_EQ(adopter(list, "g"), "none");  // its parent c1 is live

  // Unsettled again: the adopters are cleared by the next run.
  list[1].archived = false;
  EXPECT_EQ(reassign_adopters(list, "r", std::nullopt), (Ids{"c1", "c2"}));
  EXPECT_EQ(adopter(list, "c1"), "none");
  // The adopters already match the list, so a repeated run reports nothing.
  EXPECT_EQ(reassign_adopters(list, "r", std::nullopt), Ids{});
}

TEST(Adoption, TheSearchStopsAfterEightEntries) {
  // r settled, its parent a1 and 7 more settled above it; a9 is live.
  auto make = [](int settled_above) {
    // The stale adopter on c makes a search that finds nobody visible: c is reported as changed
    // because the old value is cleared.
    SessionList list = family({{"r", "a1", nullptr, true}, {"c", "r", "stale"}});
    for (int i = 1; i <= 9; ++i) {
      SessionIndexItem a = testing::item("a" + std::to_string(i));
      if (i < 9) a.parent_session_id = "a" + std::to_string(i + 1);
      // With 8, a1 to a8 are archived and the live a9 is the ninth entry above r, out of reach.
      // With 7, a8 is live and is the eighth, the last one the search still reaches.
      a.archived = i <= settled_above;
      list.push_back(a);
    }
    return list;
  };
  SessionList list = make(8);
  EXPECT_EQ(reassign_adopters(list, "r", std::nullopt), Ids{"c"});
  EXPECT_EQ(adopter(list, "c"), "none");
  list = make(7);
  reassign_adopters(list, "r", std::nullopt);
  EXPECT_EQ(adopter(list, "c"), "a8");
}

TEST(Adoption, DeletingASessionHandsItsChildrenToTheLiveAncestorAbove) {
  SessionList list = family({
      {"g"},
      {"p", "g"},
      {"c", "p"},
      {"cc", "c", "stale"},
      {"orphan", "gone", "p"},  // parent missing, adopted by the deleted session
  });
  // The third argument names the session being deleted. p is still in the list and not archived,
  // yet it must not count as a live ancestor, so c goes past it to g. cc is reported because its
  // parent c is live and its stale adopter is dropped.
  EXPECT_EQ(reassign_adopters(list, "p", "p"), (Ids{"c", "orphan", "cc"}));
  EXPECT_EQ(adopter(list, "c"), "g");
  EXPECT_EQ(adopter(list, "orphan"), "g");
  EXPECT_EQ(adopter(list, "cc"), "none");

  // With no live ancestor above the deleted session, the orphan has none.
  SessionList alone = family({{"p"}, {"orphan", "gone", "p"}});
  EXPECT_EQ(reassign_adopters(alone, "p", "p"), Ids{"orphan"});
  EXPECT_EQ(adopter(alone, "orphan"), "none");
}

TEST(Adoption, ParentLoopsEnd) {
  // a and b are each other's parent and both archived, so the walk from c never meets a live entry
  // and has to end by itself.
  SessionList list = family({{"a", "b", nullptr, true}, {"b", "a", nullptr, true}, {"c", "a"}});
  reassign_adopters(list, "a", std::nullopt);
  EXPECT_EQ(adopter(list, "c"), "none");
}

class FamilyTest : public IndexTest {};

TEST_F(FamilyTest, AttachingHidesTheWholeFamilyNearestFirst) {
  SessionList list = family({
      {"bot"},
      {"s"},
      {"c1", "s"},
      {"c2", "s"},
      {"g1", "c1"},
      {"other"},
  });
  // The flags are set on both the session and a child, to show that attaching clears them on the
  // attached session alone.
  list[1].pinned = list[1].aside = true;
  list[2].pinned = list[2].aside = true;
  list[1].adopted_by = "other";
  seed(list);

  auto changed = run(set_session_parent("s", "bot"));
  // Two layers are checked: the outer one holds an error, the inner one is empty when no session
  // has the id.
  ASSERT_TRUE(changed && *changed) << (changed ? "none" : changed.error());
  EXPECT_EQ(**changed, (Ids{"s", "c1", "c2", "g1"}));
  SessionList after = sessions_now();
  const SessionIndexItem& s = by_id(after, "s");
  EXPECT_EQ(s.parent_session_id, "bot");
  EXPECT_FALSE(s.adopted_by);
  EXPECT_TRUE(s.hidden);
  EXPECT_FALSE(s.pinned || s.aside);
  EXPECT_NE(s.modified, kCreated);
  for (const char* id : {"c1", "c2", "g1"}) EXPECT_TRUE(by_id(after, id).hidden) << id;
  EXPECT_TRUE(by_id(after, "c1").pinned && by_id(after, "c1").aside);  // descendants keep theirs
  EXPECT_EQ(by_id(after, "c1").modified, kCreated);
  EXPECT_FALSE(by_id(after, "other").hidden || by_id(after, "bot").hidden);

  // An unknown id is a success with an empty inner value, not an error.
  auto none = run(set_session_parent("nobody", "bot"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(FamilyTest, RewriteSavesOnlyWhenAnAdopterChanged) {
  seed(family({{"p"}, {"r", "p", nullptr, true}, {"c", "r"}}));
  auto changed = run(rewrite_session_record("r", std::nullopt));
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(*changed, Ids{"c"});
  EXPECT_EQ(adopter(sessions_now(), "c"), "p");

  // Taken after the first save, so any further write shows. Neither root has anything to change: c
  // already has p, and nobody is not in the index.
  auto before = stamp();
  std::string text = index_text();
  for (const char* root : {"r", "nobody"}) {
    auto again = run(rewrite_session_record(root, std::nullopt));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
  }
  // The stamp also catches a save that writes identical bytes, which comparing the text would
  // miss.
  EXPECT_EQ(stamp(), before);
  EXPECT_EQ(index_text(), text);
}

TEST_F(FamilyTest, DetachClearsTheLinks) {
  seed(family({
      {"bot"},
      {"task", "bot", "bot", false, true},
      {"sub", "task", nullptr, false, true},
      {"loose", nullptr, nullptr, false, true},
  }));

  auto detached = run(detach_session("task"));
  ASSERT_TRUE(detached && *detached) << (detached ? "none" : detached.error());
  EXPECT_FALSE((*detached)->parent_session_id || (*detached)->adopted_by || (*detached)->hidden);
  // Unlike attaching, detaching leaves the modified time alone.
  EXPECT_EQ((*detached)->modified, kCreated);
  // Only the named session is changed; its own child stays hidden.
  EXPECT_TRUE(by_id(sessions_now(), "sub").hidden);

  // Without a parent, detaching still clears the flag and saves.
  auto before = stamp();
  auto loose = run(detach_session("loose"));
  ASSERT_TRUE(loose && *loose);
  EXPECT_FALSE((*loose)->hidden);
  EXPECT_NE(stamp(), before);
  EXPECT_FALSE(run(detach_session("nobody")).value());
}

TEST_F(FamilyTest, FamilyIdsAreTheHiddenDescendantsNearestFirst) {
  seed(family({
      {"bot"},
      {"t1", "bot", nullptr, false, true},
      {"t2", "bot", nullptr, false, true},
      {"shown", "bot"},
      {"under-shown", "shown", nullptr, false, true},
      {"t1a", "t1", nullptr, false, true},
      {"t2a", "t2", nullptr, false, true},
      {"t1aa", "t1a", nullptr, false, true},
      {"adopted", "gone", "t2", false, true},
      // A cycle of hidden entries ends instead of repeating.
      {"x", "y", nullptr, false, true},
      {"y", "x", nullptr, false, true},
  }));
  auto ids = [&](const char* id) {
    auto r = run(session_family_ids(id));
    // This check does not stop the lambda, so the return below must not dereference a failed
    // result.
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Ids{};
  };
  // Levels come out in turn: t1 and t2, then t1a, t2a and adopted, then t1aa. adopted counts
  // through its adopter t2, as its parent is gone. shown is not hidden, so the walk skips it and
  // does not reach under-shown.
  EXPECT_EQ(ids("bot"), (Ids{"t1", "t2", "t1a", "t2a", "adopted", "t1aa"}));
  EXPECT_EQ(ids("t1aa"), Ids{});
  EXPECT_EQ(ids("x"), Ids{"y"});

  // An object instead of an array cannot be read as an index, and the error must reach the caller
  // rather than pass for an empty family.
  write_index("{}");
  forget_index_cache_for_tests();
  EXPECT_FALSE(run(session_family_ids("bot")));
}

}  // namespace
}  // namespace nolm::store
