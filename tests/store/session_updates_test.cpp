// Changes of single index entries: flags with their feature words, status,
// need, title, thread id and linked issues; unknown ids; no interface events.

#include "store/session_updates.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <regex>

#include "analytics/feature_usage.h"
#include "events/event_sink.h"
#include "index_support.h"
#include "store/durable_write.h"

namespace nolm::store {
namespace {

using records::IssueRef;
using records::IssueTracker;
using records::SessionIndexItem;
using records::SessionStatus;
using testing::IndexTest;
using testing::item;
using testing::kCreated;

// regex_match has to match the whole string, so extra text before or after the time fails. Only
// the shape is checked, with three digits of milliseconds and a closing Z; a month of 99 would
// pass too.
bool is_timestamp(const std::string& text) {
  static const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  return std::regex_match(text, form);
}

// Gives the properties in the order they were recorded, so comparing with a list checks order as
// well as content. The name check is an EXPECT: a wrong name fails the test, yet its properties
// are still returned and shown in the comparison.
std::vector<std::string> words(const analytics::UsageCapture& usage) {
  std::vector<std::string> out;
  for (const auto& e : usage.events()) {
    EXPECT_EQ(e.name, "feature_used");
    out.push_back(e.properties);
  }
  return out;
}

// Gives the exact JSON text of the properties, so feature("pin") is {"feature":"pin"}. The word is
// put in unescaped and must hold no quotes or backslashes.
std::string feature(const char* word) { return std::string(R"({"feature":")") + word + "\"}"; }

// Each test gets its own fixture and so starts from the same three entries in the same order:
// plain, aside, settled. Tests lean on that order and number, as the one that appends does when it
// expects four entries with plain in front.
class UpdateTest : public IndexTest {
 protected:
  UpdateTest() {
    SessionIndexItem aside = item("aside");
    aside.aside = true;
    SessionIndexItem settled = item("settled");
    settled.archived = true;
    settled.pinned = true;
    seed({item("plain"), aside, settled});
  }

  // Reads the index afresh on each call, so a check through it sees what was saved, not what a
  // call returned.
  SessionIndexItem by_id_now(std::string_view id) { return testing::by_id(sessions_now(), id); }
  // Puts the entry back as it was, in its place.
  void seed_back(const SessionIndexItem& entry) {
    // Starts from the list as it is now, so changes to other entries stay. An id that isn't in the
    // list leaves the list as read.
    SessionList list = sessions_now();
    for (auto& e : list) {
      if (e.session_id == entry.session_id) e = entry;
    }
    seed(std::move(list));
  }
};

// The cases run one after another on the same index, and each one puts its entry back at the end,
// so no case depends on those before it.
TEST_F(UpdateTest, FlagsRecordAWordForEachChangeAfterTheSave) {
  // The words are the expected ones in order, and an empty list means that none may be recorded.
  // The last field says whether the change also sets a new modified time.
  struct Case {
    const char* name;
    const char* id;
    SessionFlags flags;
    std::vector<std::string> words;
    bool stamps_modified;
  };
  // A flag that a case doesn't name stays an empty optional, which differs from false. So {.aside
  // = false} asks for a change, while {} asks for none.
  const Case cases[] = {
      {"nothing given", "plain", {}, {}, false},
      {"settle and pin, in that order",
       "plain",
       {.archived = true, .pinned = true},
       {feature("settle"), feature("pin")},
       false},
      {"unsettle and unpin",
       "settled",
       {.archived = false, .pinned = false},
       {feature("unsettle"), feature("unpin")},
       false},
      {"values already held", "settled", {.archived = true, .pinned = true}, {}, false},
      {"hidden has no word", "plain", {.hidden = true}, {}, false},
      {"aside false, not set aside", "plain", {.aside = false}, {}, true},
      {"aside false, set aside", "aside", {.aside = false}, {feature("unset_aside")}, true},
      {"aside true, already aside", "aside", {.aside = true}, {}, false},
      {"aside true", "plain", {.aside = true}, {feature("set_aside")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionIndexItem before = by_id_now(c.id);
    auto before_stamp = stamp();
    // Opened anew for each case, after the entry was read and before the change, so that it holds
    // only this case's words.
    analytics::UsageCapture usage;
    auto changed = run(set_session_flags(c.id, c.flags));
    // Two levels are checked: the call had no error, and the optional inside holds an entry. An
    // unknown id would pass the first and fail the second.
    ASSERT_TRUE(changed && *changed) << (changed ? "none" : changed.error());
    EXPECT_EQ(words(usage), c.words);
    EXPECT_NE(stamp(), before_stamp);  // written even when nothing changed
    // Built from the entry as it was plus only the flags given. Comparing whole entries then also
    // catches a field that changed without being asked to.
    SessionIndexItem expected = before;
    if (c.flags.archived) expected.archived = *c.flags.archived;
    if (c.flags.pinned) expected.pinned = *c.flags.pinned;
    if (c.flags.hidden) expected.hidden = *c.flags.hidden;
    if (c.flags.aside) expected.aside = *c.flags.aside;
    // The new time can't be known beforehand, so it is checked for being new and well formed and
    // then copied into the expected entry. In the other cases the old time stays there, and the
    // comparison below proves that it wasn't touched.
    if (c.stamps_modified) {
      EXPECT_NE((*changed)->modified, before.modified);
      EXPECT_TRUE(is_timestamp((*changed)->modified)) << (*changed)->modified;
      expected.modified = (*changed)->modified;
    }
    // The returned entry and the one read back from the index must both match, so neither can run
    // ahead of the other.
    EXPECT_EQ(**changed, expected);
    EXPECT_EQ(by_id_now(c.id), expected);
    // Restore the fixture for the next case.
    seed_back(before);
  }
}

TEST_F(UpdateTest, NoWordIsRecordedWhenTheSaveFails) {
  fail_replaces_in_for_tests(sessions(), ENOSPC);  // the temporary cannot be written
  analytics::UsageCapture usage;
  SessionFlags settle{.archived = true};
  EXPECT_FALSE(run(set_session_flags("plain", settle)));
  // The failure is set by a free function and not by the fixture, so the test takes it back itself
  // with an empty folder and error 0.
  fail_replaces_in_for_tests({}, 0);
  // A word recorded before the save would show up here, although the entry below never changed.
  EXPECT_TRUE(usage.events().empty());
  EXPECT_FALSE(by_id_now("plain").archived);
}

TEST_F(UpdateTest, StatusStampsModifiedExceptForIdle) {
  // Idle goes first, while modified still holds its seeded value; after one of the other statuses
  // that comparison would fail.
  auto idle = run(set_session_status("plain", SessionStatus::Idle));
  ASSERT_TRUE(idle && *idle);
  EXPECT_EQ((*idle)->modified, kCreated);
  // Both rounds compare with the seeded time and not with each other, so two changes within the
  // same millisecond can't fail the test.
  for (SessionStatus s : {SessionStatus::InProgress, SessionStatus::Completed}) {
    auto changed = run(set_session_status("plain", s));
    ASSERT_TRUE(changed && *changed);
    EXPECT_EQ((*changed)->status, s);
    EXPECT_NE((*changed)->modified, kCreated);
    EXPECT_TRUE(is_timestamp((*changed)->modified));
  }
  EXPECT_EQ(by_id_now("plain").status, SessionStatus::Completed);
}

TEST_F(UpdateTest, NeedIsStampedAndClearedWithoutTouchingModified) {
  auto set = run(set_session_need("plain", "Pick the default theme"));
  ASSERT_TRUE(set && *set);
  ASSERT_TRUE((*set)->need);
  EXPECT_EQ((*set)->need->text, "Pick the default theme");
  EXPECT_TRUE(is_timestamp((*set)->need->at));
  EXPECT_EQ((*set)->modified, kCreated);
  // The search text stops right after the opening quote of "at", since the time differs from run
  // to run.
  EXPECT_NE(index_text().find(R"("need":{"text":"Pick the default theme","at":")"),
            std::string::npos);

  // Without a text the whole key goes from the index; it isn't kept as null.
  auto cleared = run(set_session_need("plain", std::nullopt));
  ASSERT_TRUE(cleared && *cleared);
  EXPECT_FALSE((*cleared)->need);
  EXPECT_EQ(index_text().find("\"need\""), std::string::npos);
}

TEST_F(UpdateTest, LockedTitlesAreLeftAlone) {
  auto renamed = run(set_session_title("plain", "New title"));
  ASSERT_TRUE(renamed && *renamed);
  EXPECT_EQ((*renamed)->title, "New title");
  auto again = stamp();
  ASSERT_TRUE(run(set_session_title("plain", "New title")).value());  // equal title, written again
  EXPECT_NE(stamp(), again);

  // The lock is put straight into the index, so the title is still "New title" when the refused
  // change arrives.
  SessionIndexItem locked = by_id_now("plain");
  locked.title_locked = true;
  seed_back(locked);
  std::string before = index_text();
  auto before_stamp = stamp();
  auto refused = run(set_session_title("plain", "Agent's title"));
  ASSERT_TRUE(refused);
  // A locked title is no error: the call succeeds with an empty optional, the same answer that an
  // unknown id gets.
  EXPECT_FALSE(*refused);
  EXPECT_EQ(index_text(), before);
  // The stamp shows that the file wasn't written at all, while the equal title above did cause a
  // write.
  EXPECT_EQ(stamp(), before_stamp);
}

// Works on entries in memory, without an index. The return value tells whether the title was
// taken.
TEST(ReportedTitle, AppliesOnlyToAnUnlockedTitle) {
  SessionIndexItem open;
  open.title = "Old";
  EXPECT_TRUE(apply_reported_title(open, "From the agent"));
  EXPECT_EQ(open.title, "From the agent");
  SessionIndexItem locked;
  locked.title = "Mine";
  locked.title_locked = true;
  EXPECT_FALSE(apply_reported_title(locked, "From the agent"));
  EXPECT_EQ(locked.title, "Mine");
  EXPECT_TRUE(locked.title_locked);
}

TEST_F(UpdateTest, AgentStartRecordsTheThreadId) {
  ASSERT_TRUE(run(record_agent_start("plain", "thread-42")));
  EXPECT_EQ(by_id_now("plain").thread_id, "thread-42");
  EXPECT_EQ(by_id_now("plain").modified, kCreated);
}

TEST_F(UpdateTest, UnknownIdsChangeNothing) {
  std::string before = index_text();
  auto before_stamp = stamp();
  analytics::UsageCapture usage;
  SessionFlags settle{.archived = true};
  // "Plain" differs from the seeded "plain" only in case, so this also shows that ids are matched
  // exactly.
  EXPECT_EQ(run(set_session_flags("Plain", settle)).value(), std::nullopt);
  EXPECT_EQ(run(set_session_status("nobody", SessionStatus::Completed)).value(), std::nullopt);
  EXPECT_EQ(run(set_session_need("nobody", "x")).value(), std::nullopt);
  EXPECT_EQ(run(set_session_title("nobody", "x")).value(), std::nullopt);
  // Succeeds even though there is no such entry; the comparisons at the end show that nothing was
  // written for it.
  EXPECT_TRUE(run(record_agent_start("nobody", "t")));
  IssueRef issue{IssueTracker::Linear, "i1", "NOL-1", "t", "u"};
  auto added = run(add_session_issues("nobody", issue));
  // The two issue calls return a list of issues, and for an unknown id they give an error naming
  // it instead of an empty optional.
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "no such session: nobody");
  auto edited = run(edit_session_issues("nobody", "NOL-1"));
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error(), "no such session: nobody");
  EXPECT_TRUE(usage.events().empty());
  EXPECT_EQ(index_text(), before);
  EXPECT_EQ(stamp(), before_stamp);
}

TEST_F(UpdateTest, IssuesAreReplacedInPlaceOrAppended) {
  auto ref = [](IssueTracker t, const char* id, const char* identifier, const char* title) {
    return IssueRef{t, id, identifier, title, std::string("https://issues/") + identifier};
  };
  // Titles are enough to tell the entries apart, as each added issue has its own, and their order
  // shows whether one was replaced in place or appended.
  auto titles = [](const std::vector<IssueRef>& issues) {
    std::vector<std::string> out;
    for (const auto& i : issues) out.push_back(i.title);
    return out;
  };
  using V = std::vector<std::string>;
  const auto linear = IssueTracker::Linear;
  const auto github = IssueTracker::Github;
  EXPECT_EQ(titles(*run(add_session_issues("plain", ref(linear, "1", "NOL-1", "one")))), V{"one"});
  EXPECT_EQ(titles(*run(add_session_issues("plain", ref(linear, "2", "NOL-2", "two")))),
            (V{"one", "two"}));
  // Same tracker, identifier differing in case: replaced where it stands.
  EXPECT_EQ(titles(*run(add_session_issues("plain", ref(linear, "9", "nol-1", "one again")))),
            (V{"one again", "two"}));
  // Same id, other identifier: replaced.
  EXPECT_EQ(titles(*run(add_session_issues("plain", ref(linear, "2", "NOL-20", "two again")))),
            (V{"one again", "two again"}));
  // The same identifier under another tracker is another issue.
  EXPECT_EQ(titles(*run(add_session_issues("plain", ref(github, "5", "NOL-20", "gh")))),
            (V{"one again", "two again", "gh"}));

  auto before = stamp();
  EXPECT_EQ(titles(*run(edit_session_issues("plain", "nothing"))),
            (V{"one again", "two again", "gh"}));
  EXPECT_NE(stamp(), before);  // rewritten even when nothing matched
  // By identifier ignoring case (both trackers), then by id.
  EXPECT_EQ(titles(*run(edit_session_issues("plain", "nol-20"))), V{"one again"});
  // The id "9" came in with "one again", which replaced the whole first issue, its id included.
  // Removing the last issue leaves an empty array in the index, where a cleared need loses its
  // key.
  EXPECT_EQ(titles(*run(edit_session_issues("plain", "9"))), V{});
  EXPECT_NE(index_text().find(R"("issues":[])"), std::string::npos);
}

TEST_F(UpdateTest, AddAppendsWithoutLookingForTheId) {
  SessionIndexItem again = item("plain");
  again.title = "second plain";
  ASSERT_TRUE(run(add_session(again)));
  SessionList list = sessions_now();
  // Three seeded entries and the new one, although "plain" was already there. The new one stands
  // last and the first keeps its own title.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list.back(), again);
  EXPECT_EQ(list.front().title, "title of plain");
}

TEST_F(UpdateTest, UpdatesEmitNoInterfaceEvent) {
  // Opened before the first change, and each change must succeed, so an empty capture can't come
  // from calls that did nothing.
  events::EventCapture captured;
  SessionFlags flags{.archived = true, .pinned = true, .aside = true};
  ASSERT_TRUE(run(set_session_flags("plain", flags)));
  ASSERT_TRUE(run(set_session_status("plain", SessionStatus::Completed)));
  ASSERT_TRUE(run(set_session_title("plain", "t")));
  IssueRef issue{IssueTracker::Linear, "i1", "NOL-1", "t", "u"};
  ASSERT_TRUE(run(add_session_issues("plain", issue)));
  ASSERT_TRUE(run(add_session(item("more"))));
  EXPECT_TRUE(captured.events().empty());
}

}  // namespace
}  // namespace nolm::store
