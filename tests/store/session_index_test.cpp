// The session index file: its folder and log paths, its compact form, the
// stamp-keyed cache, the effort fold, unreadable and blank files, and changes
// that lose nothing between tasks or between processes.

#include "store/session_index.h"

#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <cerrno>
#include <csignal>
#include <random>
#include <set>
#include <sstream>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "base/unicode.h"
#include "index_support.h"
#include "json/codec.h"
#include "records/session_index_item.h"
#include "store/durable_write.h"
#include "store/session_updates.h"
#include "store/stored_effort.h"
#include "support/eventually.h"

extern char** environ;

namespace nolm::store {
namespace {

using records::Effort;
using records::SessionIndexItem;
using records::SessionStatus;
using testing::hidden_item;
using testing::IndexTest;
using testing::item;
using testing::ScopedEnv;
using testing::TheirsCase;

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

TEST_F(IndexTest, MissingIndexIsEmptyAndAnEmptySaveWritesTwoBrackets) {
  auto loaded = run(load_index());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE((*loaded)->empty());
  EXPECT_TRUE(fs::is_directory(sessions()));
  EXPECT_FALSE(fs::exists(index_file()));

  seed({});
  EXPECT_EQ(index_text(), "[]");
  EXPECT_EQ(std::distance(fs::directory_iterator(sessions()), fs::directory_iterator()), 1)
      << "no temporary is left";
}

TEST_F(IndexTest, SessionLogPathsStayInTheSessionsFolder) {
  for (const char* id : {"", ".", "..", "a/b", "a\\b", "a:b", "../x"}) {
    auto path = run(session_log_path(id));
    ASSERT_FALSE(path) << id;
    EXPECT_NE(path.error().find(id), std::string::npos) << path.error();
  }
  ASSERT_FALSE(run(session_log_path(std::string("a\0b", 3))));
  // Any other single component names a log directly inside the folder.
  for (const std::string& id :
       {std::string("0193f1c2-7a10-7cc4-8a2b-0123456789ab"), std::string("a b"), std::string("-x"),
        std::string(".x"), std::string("ses_\xc3\x9c"), std::string(129, 'a')}) {
    auto path = run(session_log_path(id));
    ASSERT_TRUE(path) << id << ": " << path.error();
    EXPECT_EQ(*path, sessions() / (id + ".jsonl"));
  }
}

TEST_F(IndexTest, FileIsOneCompactArrayInListOrder) {
  SessionIndexItem b = item("b");
  SessionIndexItem a = item("a");
  a.extra = {{"zFuture", {1, 2}}};  // a key a newer version wrote
  seed({b, a});
  EXPECT_EQ(index_text(), "[" + records::write_session_index_item(b) + "," +
                              records::write_session_index_item(a) + "]");
  EXPECT_EQ(index_text().find('\n'), std::string::npos);
  forget_index_cache_for_tests();
  EXPECT_EQ(sessions_now(), (SessionList{b, a}));
}

TEST_F(IndexTest, ABranchThatIsNotUtf8LeavesTheIndexReadable) {
  // Bad bytes would make the whole file unreadable: each ill-formed sequence
  // is stored as U+FFFD instead, so every entry and every later change stays.
  SessionIndexItem bad = item("a");
  bad.branch = "fix-\xff\xfe-\xe2\x82";
  bad.title = "t\xc0";
  seed({bad, item("b")});
  EXPECT_TRUE(is_valid_utf8(index_text()));
  forget_index_cache_for_tests();
  SessionList list = sessions_now();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].branch, "fix-\xef\xbf\xbd\xef\xbf\xbd-\xef\xbf\xbd");
  EXPECT_EQ(list[0].title, "t\xef\xbf\xbd");
  auto changed = run(change_index([](SessionList& l) {
    l.push_back(item("c"));
    return IndexChange::Save;
  }));
  ASSERT_TRUE(changed) << changed.error();
  forget_index_cache_for_tests();
  EXPECT_EQ(sessions_now().size(), 3u);
}

TEST_F(IndexTest, UnreadableIndexesFailEveryReadAndChangeAndStayAsTheyAre) {
  struct Case {
    const char* text;
    const char* error;  // the start of the message, before the path
    const char* cause;  // part of the cause
  };
  const Case cases[] = {
      {"{}", "could not parse ", "expected a sequence"},
      {"[{\"sessionId\":\"a\"}]", "could not parse ", "missing field `harness`"},
      {"[\xff]", "could not open ", "UTF-8"},
      {"\0\0\0\0", "could not parse ", ""},  // what some file systems leave after a crash
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text(c.text, c.text[0] == '\0' ? 4 : std::strlen(c.text));
    write_index(text);
    forget_index_cache_for_tests();
    auto loaded = run(load_index());
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(starts_with(loaded.error(), c.error + index_file().string() + ": "))
        << loaded.error();
    EXPECT_NE(loaded.error().find(c.cause), std::string::npos) << loaded.error();

    auto changed = run(add_session(item("new")));
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), loaded.error());
    EXPECT_EQ(index_text(), text);
  }
}

TEST_F(IndexTest, BlankIndexIsEmptyOnlyWhileNoSessionHasALog) {
  write_index(" \n\t\r\n ");
  auto loaded = run(load_index());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE((*loaded)->empty());

  // With a session log beside it, the blank file is what a crash left of a
  // real index: it is reported, and no change may save over it.
  nolm::testing::write_file(sessions() / "0193f1c2-7a10-7cc4-8a2b-0123456789ab.jsonl", "{}\n");
  for (std::string blank : {"", " \n\t\r\n "}) {
    write_index(blank);
    forget_index_cache_for_tests();
    auto read = run(load_index());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "could not parse " + index_file().string() +
                                ": the file is blank but the sessions folder holds session logs");
    auto changed = run(add_session(item("new")));
    ASSERT_FALSE(changed);
    EXPECT_EQ(index_text(), blank);
  }
}

TEST(Effort, WordsAreComparedExactly) {
  const std::pair<const char*, std::optional<Effort>> cases[] = {
      {"low", Effort::Low},     {"medium", Effort::Medium}, {"high", Effort::High},
      {"xhigh", Effort::Xhigh}, {"max", Effort::Max},       {"ultra", Effort::Ultra},
      {"Ultra", std::nullopt},  {" max", std::nullopt},     {"max ", std::nullopt},
      {"", std::nullopt},       {"extreme", std::nullopt},
  };
  for (auto [word, level] : cases) EXPECT_EQ(parse_effort(word), level) << word;
}

TEST_F(IndexTest, UltraIsStoredAsMaxWithTheWordAboveIt) {
  struct Case {
    const char* stored;  // the "effort" and "effortAbove" pairs as written
    std::optional<Effort> effort;
    std::optional<std::string> above;  // in memory
    const char* written;               // the same pairs after a save
  };
  const Case cases[] = {
      {R"("effort":"max","effortAbove":"ultra")", Effort::Ultra, std::nullopt,
       R"("effort":"max","effortAbove":"ultra")"},
      {R"("effort":"max","effortAbove":"turbo")", Effort::Max, "turbo",
       R"("effort":"max","effortAbove":"turbo")"},
      {R"("effort":"high","effortAbove":"ultra")", Effort::High, std::nullopt,
       R"("effort":"high")"},
      {R"("effort":"max","effortAbove":"low")", Effort::Low, std::nullopt, R"("effort":"low")"},
      {R"("effort":"max","effortAbove":"Ultra")", Effort::Max, "Ultra",
       R"("effort":"max","effortAbove":"Ultra")"},
      {R"("effort":null,"effortAbove":"ultra")", std::nullopt, std::nullopt, R"("effort":null)"},
      {R"("effort":"ultra")", Effort::Ultra, std::nullopt,
       R"("effort":"max","effortAbove":"ultra")"},
      {R"("effort":"max")", Effort::Max, std::nullopt, R"("effort":"max")"},
  };
  // The entry's text with the pair of effort keys replaced.
  const std::string plain = records::write_session_index_item(item("s"));
  const std::string pair = R"("effort":null)";
  ASSERT_NE(plain.find(pair), std::string::npos);
  auto with = [&](const char* effort) {
    std::string text = plain;
    return text.replace(text.find(pair), pair.size(), effort);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    write_index("[" + with(c.stored) + "]");
    forget_index_cache_for_tests();
    SessionList list = sessions_now();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].effort, c.effort);
    EXPECT_EQ(list[0].effort_above, c.above);
    seed(list);
    EXPECT_EQ(index_text(), "[" + with(c.written) + "]");
  }
}

TEST(Effort, InMemoryWordsSurviveOnlyUnderMaxWhenUnknown) {
  struct Case {
    std::optional<Effort> effort;
    std::optional<std::string> above;
    std::optional<Effort> stored_effort;
    std::optional<std::string> stored_above;
  };
  const Case cases[] = {
      {Effort::Ultra, "turbo", Effort::Max, "ultra"},
      {Effort::Max, "ultra", Effort::Max, std::nullopt},
      {Effort::Max, "turbo", Effort::Max, "turbo"},
      {Effort::Low, "turbo", Effort::Low, std::nullopt},
      {Effort::High, std::nullopt, Effort::High, std::nullopt},
  };
  for (const auto& c : cases) {
    SessionIndexItem e = item("s");
    e.effort = c.effort;
    e.effort_above = c.above;
    SessionIndexItem stored = effort_to_stored(e);
    EXPECT_EQ(stored.effort, c.stored_effort);
    EXPECT_EQ(stored.effort_above, c.stored_above);
    SessionIndexItem back = stored;
    effort_from_stored(back);
    EXPECT_EQ(back.effort, c.effort == Effort::Ultra ? Effort::Ultra : c.stored_effort);
  }
}

TEST_F(IndexTest, UnchangedFileIsServedFromTheCache) {
  seed({item("a")});
  forget_index_cache_for_tests();
  auto first = run(load_index());
  auto second = run(load_index());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());  // one read, one shared list

  // A save caches the in-memory list it was given; a read of the file would
  // fold this known word away.
  SessionIndexItem probe = item("b");
  probe.effort = Effort::Max;
  probe.effort_above = "ultra";
  SessionIndexItem ultra = item("c");
  ultra.effort = Effort::Ultra;
  seed({probe, ultra});
  std::string text = index_text();
  size_t above = text.find("\"effortAbove\"");
  EXPECT_GT(above, text.find("\"sessionId\":\"c\""));  // only the ultra entry has one
  EXPECT_EQ(text.find("\"effortAbove\"", above + 1), std::string::npos);
  auto after = run(load_index());
  ASSERT_TRUE(after);
  ASSERT_EQ((*after)->size(), 2u);
  EXPECT_EQ((**after)[0].effort_above, "ultra");
  EXPECT_EQ((**after)[1].effort, Effort::Ultra);
}

TEST_F(IndexTest, ReplacementFromOutsideIsNoticedEvenWithTheSameSizeAndTime) {
  seed({item("aaaa")});
  ASSERT_TRUE(run(load_index()));
  struct stat before;
  ASSERT_EQ(::stat(index_file().c_str(), &before), 0);

  // Another process's save: a new file, renamed over the index, whose size
  // and last-write time match the old one; only its identity differs.
  fs::path other = sessions() / "other.json";
  nolm::testing::write_file(other, "[" + records::write_session_index_item(item("bbbb")) + "]");
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
  fs::rename(other, index_file());
  struct stat replaced;
  ASSERT_EQ(::stat(index_file().c_str(), &replaced), 0);
  ASSERT_EQ(replaced.st_size, before.st_size);
  ASSERT_EQ(replaced.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  ASSERT_NE(replaced.st_ino, before.st_ino);

  auto loaded = run(load_index());
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ((*loaded)->size(), 1u);
  EXPECT_EQ((**loaded)[0].session_id, "bbbb");
}

// A file another process rewrote is read again on the cached list, reusing
// the entries whose bytes did not change: whatever was changed, added,
// removed or broken, the answer (list or error) is the one a fresh read of
// the file gives.
TEST_F(IndexTest, AFileAnotherProcessRewroteReadsAsAFreshReadWould) {
  SessionList base;
  for (int i = 0; i < 8; ++i) {
    SessionIndexItem e = item("s" + std::to_string(i));
    e.title = "title " + std::to_string(i);
    if (i == 2) e.effort = Effort::Ultra;
    base.push_back(e);
  }
  // Entries a save keeps in memory as no read of its file gives them.
  base[6].effort = Effort::Max;
  base[6].effort_above = "ultra";
  base[7].branch = std::string("feature-\xff");
  base[7].extra = {{"fromNewer", 1}};
  auto text_of = [](const SessionList& list, const std::string& between = ",") {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out += between;
      out += records::write_session_index_item(effort_to_stored(list[i]));
    }
    return out + "]";
  };
  auto changed = [&](std::function<void(SessionList&)> change) {
    SessionList list = base;
    change(list);
    return text_of(list);
  };
  struct Case {
    const char* what;
    std::string text;
  };
  const std::string plain = text_of(base);
  std::string duplicate = plain;
  duplicate.replace(duplicate.rfind("\"title\":"), 8, "\"title\":\"x\",\"title\":");
  const std::vector<Case> cases = {
      {"one flag set", changed([](SessionList& l) { l[3].pinned = true; })},
      {"an entry added in front",
       changed([](SessionList& l) { l.insert(l.begin(), item("new")); })},
      {"an entry removed", changed([](SessionList& l) { l.erase(l.begin() + 4); })},
      {"an entry added at the end", changed([](SessionList& l) { l.push_back(item("last")); })},
      {"a title with escapes",
       changed([](SessionList& l) { l[5].title = "a \"q\" \\ \u2603 \n"; })},
      {"ultra given up", changed([](SessionList& l) { l[2].effort = Effort::High; })},
      {"every entry changed", changed([](SessionList& l) {
         for (auto& e : l) e.archived = true;
       })},
      {"white space between entries", " [ " + text_of(base, " ,\n\t") + " ] \n"},
      {"no entries", "[]"},
      {"a duplicate key in one entry", duplicate},
      {"not an array", "{\"sessionId\":\"s0\"}"},
      {"text after the array", plain + " x"},
      {"a trailing comma", plain.substr(0, plain.size() - 1) + ",]"},
      {"cut inside a string", plain.substr(0, plain.size() / 2)},
      {"an entry that is not an object", "[" + records::write_session_index_item(base[0]) + ",1]"},
  };
  for (const auto& c : cases) {
    seed(base);
    ASSERT_TRUE(run(load_index()));
    // Another process's save: a new file renamed over the index.
    fs::path other = sessions() / "other.json";
    nolm::testing::write_file(other, c.text);
    fs::rename(other, index_file());
    auto again = run(load_index());
    forget_index_cache_for_tests();
    auto fresh = run(load_index());
    ASSERT_EQ(again.has_value(), fresh.has_value()) << c.what;
    if (fresh) {
      EXPECT_EQ(**again, **fresh) << c.what;
    } else {
      EXPECT_EQ(again.error(), fresh.error()) << c.what;
    }
  }
}

TEST_F(IndexTest, SavesInARowGetStampsOfTheirOwn) {
  // Renaming over the index hands the previous file's inode number to the
  // next save, and the size does not change here, so only a precise write
  // time tells these files apart.
  std::vector<FileStamp> seen;
  for (int i = 0; i < 20; ++i) {
    SessionIndexItem e = item("s");
    e.pinned = i % 2 == 1;
    e.archived = i % 2 == 0;
    seed({e});
    auto s = stamp();
    ASSERT_TRUE(s);
    for (const FileStamp& earlier : seen) EXPECT_NE(*s, earlier) << i;
    seen.push_back(*s);
  }
}

TEST_F(IndexTest, FailedWriteKeepsTheOldIndexAndCache) {
  seed({item("a")});
  std::string before = index_text();
  fail_replaces_in_for_tests(sessions(), ENOSPC);  // the temporary cannot be written
  auto changed = run(add_session(item("b")));
  fail_replaces_in_for_tests({}, 0);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(
      starts_with(changed.error(), "could not write " + (sessions() / "index.json.nolm-").string()))
      << changed.error();
  EXPECT_NE(changed.error().find(": No space left on device"), std::string::npos);
  EXPECT_EQ(index_text(), before);
  EXPECT_EQ(sessions_now().size(), 1u);
}

// Watches the sessions folder for the index being renamed into place.
class SaveCounter {
 public:
  explicit SaveCounter(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO), 0);
  }
  ~SaveCounter() { ::close(fd_); }
  int saves() {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        if (event->len && std::string(event->name) == "index.json") ++saves_;
        p += sizeof(inotify_event) + event->len;
      }
    }
    return saves_;
  }

 private:
  int fd_;
  int saves_ = 0;
};

// Changes started one after another while the test holds the index, each on
// its own thread, so they queue in a known order and commit together once
// the test lets go.
class QueuedChanges {
 public:
  void add(std::function<Result<>()> change) {
    size_t before = pending_index_changes_for_tests();
    auto& slot = slots_.emplace_back(std::make_unique<Slot>());
    slot->thread = std::thread([change = std::move(change), s = slot.get()] {
      try {
        s->result = change();
      } catch (const std::exception& e) {
        s->thrown = e.what();
      }
    });
    nolm::testing::eventually([&] { return pending_index_changes_for_tests() != before; },
                              std::chrono::seconds(5));
    ASSERT_EQ(pending_index_changes_for_tests(), before + 1);
  }
  void finish() {
    for (auto& s : slots_) s->thread.join();
  }
  const Result<>& result(size_t i) const { return slots_[i]->result; }
  const std::string& thrown(size_t i) const { return slots_[i]->thrown; }

 private:
  struct Slot {
    std::thread thread;
    Result<> result;
    std::string thrown;
  };
  std::vector<std::unique_ptr<Slot>> slots_;
};

Result<> edit_list(IndexEditor edit) { return runtime::block_on(change_index(std::move(edit))); }
Result<> edit_entry(std::string id, EntryEditor edit) {
  return runtime::block_on(change_index_entry(std::move(id), std::move(edit)));
}

TEST_F(IndexTest, ChangesThatWaitedCommitInArrivalOrderWithOneSaveAndAnswerEachCaller) {
  seed({item("a"), item("b")});
  SaveCounter counter(sessions());
  std::vector<std::string> seen_ids;
  std::string seen_title;
  bool missing_ran = false;
  QueuedChanges queued;
  {
    auto held = run(lock_index());
    ASSERT_TRUE(held) << held.error();
    queued.add([] {
      return edit_list([](SessionList& l) {
        l.push_back(item("c"));
        return IndexChange::Save;
      });
    });
    queued.add([] {
      return edit_entry("a", [](SessionIndexItem& e) {
        e.title = "A1";
        return IndexChange::Save;
      });
    });
    // Changed, then discarded: none of it may stay.
    queued.add([] {
      return edit_list([](SessionList& l) {
        l[1].title = "lost";
        l.push_back(item("x"));
        return IndexChange::Discard;
      });
    });
    queued.add([] {
      return edit_entry("b", [](SessionIndexItem& e) {
        e.title = "lost";
        return IndexChange::Discard;
      });
    });
    // Changed, then thrown: the exception reaches its own caller only.
    queued.add([] {
      return edit_list([](SessionList& l) -> IndexChange {
        l[0].title = "lost";
        l.erase(l.begin() + 1);
        throw std::runtime_error("edit failed");
      });
    });
    queued.add([] {
      return edit_entry("b", [](SessionIndexItem& e) -> IndexChange {
        e.pinned = true;
        throw std::runtime_error("entry edit failed");
      });
    });
    queued.add([&missing_ran] {
      return edit_entry("missing", [&missing_ran](SessionIndexItem&) {
        missing_ran = true;
        return IndexChange::Save;
      });
    });
    queued.add([&] {
      return edit_list([&](SessionList& l) {
        for (const auto& e : l) seen_ids.push_back(e.session_id);
        seen_title = l[0].title;
        l.push_back(item("d"));
        return IndexChange::Save;
      });
    });
    queued.add([] {
      return edit_entry("c", [](SessionIndexItem& e) {
        e.pinned = true;
        return IndexChange::Save;
      });
    });
    EXPECT_EQ(counter.saves(), 0);
  }
  queued.finish();

  for (size_t i : {0, 1, 2, 3, 6, 7, 8}) {
    EXPECT_TRUE(queued.result(i)) << i << ": " << queued.result(i).error();
    EXPECT_EQ(queued.thrown(i), "") << i;
  }
  EXPECT_EQ(queued.thrown(4), "edit failed");
  EXPECT_EQ(queued.thrown(5), "entry edit failed");
  EXPECT_FALSE(missing_ran);
  EXPECT_EQ(seen_ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(seen_title, "A1");
  EXPECT_EQ(counter.saves(), 1);

  SessionIndexItem a = item("a"), c = item("c");
  a.title = "A1";
  c.pinned = true;
  const SessionList expected{a, item("b"), c, item("d")};
  EXPECT_EQ(sessions_now(), expected);
  forget_index_cache_for_tests();
  EXPECT_EQ(sessions_now(), expected);
}

// Entry changes of one batch find their entries after the batch's changes
// of the whole list have moved, added or removed entries, and only the
// first entry with an id.
TEST_F(IndexTest, EntryChangesInABatchFindTheirEntryWhereEarlierChangesLeftIt) {
  struct Step {
    std::string entry;                       // an entry change appending "+" to its title, or
    std::function<void(SessionList&)> list;  // a change of the whole list
    std::string renamed = {};                // or, for the entry change, its new id
  };
  auto titled = [](std::string id, std::string added) {
    SessionIndexItem e = item(std::move(id));
    e.title += added;
    return e;
  };
  auto front = [](std::string id) {
    return [id](SessionList& l) { l.insert(l.begin(), item(id)); };
  };
  struct Case {
    const char* name;
    SessionList seed;
    std::vector<Step> steps;
    SessionList after;
  };
  const std::vector<Case> cases = {
      {"moved by an entry put in front",
       {item("a"), item("b"), item("c")},
       {{"c", {}}, {"", front("x")}, {"c", {}}, {"a", {}}, {"", front("y")}, {"a", {}}},
       {item("y"), item("x"), titled("a", "++"), item("b"), titled("c", "++")}},
      {"added by an earlier change",
       {item("a")},
       {{"a", {}}, {"b", {}}, {"", [](SessionList& l) { l.push_back(item("b")); }}, {"b", {}}},
       {titled("a", "+"), titled("b", "+")}},
      {"removed by an earlier change",
       {item("a"), item("b"), item("c")},
       {{"b", {}}, {"", [](SessionList& l) { l.erase(l.begin()); }}, {"a", {}}, {"c", {}}},
       {titled("b", "+"), titled("c", "+")}},
      {"given another id by an earlier entry change",
       {item("a"), item("b")},
       {{"b", {}}, {"a", {}, "c"}, {"a", {}}, {"c", {}}, {"c", {}}},
       {[&] {
          SessionIndexItem e = item("a");
          e.session_id = "c";
          e.title += "++";
          return e;
        }(),
        titled("b", "+")}},
      {"the first of two with the id",
       {item("a"), item("b"), titled("a", "second")},
       {{"b", {}}, {"a", {}}, {"", [](SessionList& l) { l.erase(l.begin()); }}, {"a", {}}},
       {titled("b", "+"), titled("a", "second+")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed(c.seed);
    QueuedChanges queued;
    {
      auto held = run(lock_index());
      ASSERT_TRUE(held) << held.error();
      for (const Step& step : c.steps) {
        if (step.list) {
          queued.add([change = step.list] {
            return edit_list([change](SessionList& l) {
              change(l);
              return IndexChange::Save;
            });
          });
        } else if (!step.renamed.empty()) {
          queued.add([id = step.entry, to = step.renamed] {
            return edit_entry(id, [to](SessionIndexItem& e) {
              e.session_id = to;
              return IndexChange::Save;
            });
          });
        } else {
          queued.add([id = step.entry] {
            return edit_entry(id, [](SessionIndexItem& e) {
              e.title += "+";
              return IndexChange::Save;
            });
          });
        }
      }
    }
    queued.finish();
    EXPECT_EQ(sessions_now(), c.after);
    forget_index_cache_for_tests();
    EXPECT_EQ(sessions_now(), c.after);
  }
}

TEST_F(IndexTest, FailedSaveFailsEachChangeItHeldAndNoOther) {
  seed({item("a")});
  std::string before = index_text();
  QueuedChanges queued;
  {
    auto held = run(lock_index());
    ASSERT_TRUE(held) << held.error();
    queued.add([] {
      return edit_list([](SessionList& l) {
        l.push_back(item("b"));
        return IndexChange::Save;
      });
    });
    queued.add([] { return edit_list([](SessionList&) { return IndexChange::Discard; }); });
    queued.add([] {
      return edit_entry("a", [](SessionIndexItem& e) {
        e.pinned = true;
        return IndexChange::Save;
      });
    });
    fail_replaces_in_for_tests(sessions(), ENOSPC);
  }
  queued.finish();
  fail_replaces_in_for_tests({}, 0);

  for (size_t i : {0, 2}) {
    ASSERT_FALSE(queued.result(i)) << i;
    EXPECT_NE(queued.result(i).error().find(": No space left on device"), std::string::npos)
        << queued.result(i).error();
  }
  EXPECT_TRUE(queued.result(1)) << "a discarded change did not depend on the save";
  EXPECT_EQ(index_text(), before);
  EXPECT_EQ(sessions_now(), SessionList{item("a")});

  auto later = run(add_session(item("c")));
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(sessions_now(), (SessionList{item("a"), item("c")}));
}

// The batch starts from a file another process wrote, not from the cache:
// discarded and thrown edits still leave it as that process left it.
TEST_F(IndexTest, ChangesOnAFileAnotherProcessWroteKeepItsEntriesAndEachAnswer) {
  seed({item("a"), item("b"), item("o")});
  const std::string other = index_text();
  seed({item("a"), item("b")});
  write_index(other);  // the cache still holds a and b alone
  std::vector<std::string> seen_ids;
  QueuedChanges queued;
  {
    auto held = run(lock_index());
    ASSERT_TRUE(held) << held.error();
    queued.add([] {
      return edit_list([](SessionList& l) {
        l.erase(l.begin());
        return IndexChange::Discard;
      });
    });
    queued.add([] {
      return edit_entry("o", [](SessionIndexItem& e) {
        e.pinned = true;
        return IndexChange::Save;
      });
    });
    queued.add([] {
      return edit_list([](SessionList& l) -> IndexChange {
        l.clear();
        throw std::runtime_error("edit failed");
      });
    });
    queued.add([&seen_ids] {
      return edit_list([&seen_ids](SessionList& l) {
        for (const auto& e : l) seen_ids.push_back(e.session_id);
        l.push_back(item("d"));
        return IndexChange::Save;
      });
    });
  }
  queued.finish();

  for (size_t i : {0, 1, 3}) EXPECT_TRUE(queued.result(i)) << i << ": " << queued.result(i).error();
  EXPECT_EQ(queued.thrown(2), "edit failed");
  EXPECT_EQ(seen_ids, (std::vector<std::string>{"a", "b", "o"}));
  SessionIndexItem o = item("o");
  o.pinned = true;
  const SessionList expected{item("a"), item("b"), o, item("d")};
  EXPECT_EQ(sessions_now(), expected);
  forget_index_cache_for_tests();
  EXPECT_EQ(sessions_now(), expected);
}

// Another process's save of `list`: a new file renamed over the index.
void save_as_another_process(const fs::path& index, const SessionList& list) {
  std::string text = "[";
  for (const auto& e : list) {
    if (text.size() > 1) text += ",";
    text += records::write_session_index_item(e);
  }
  fs::path theirs = index.parent_path() / "theirs.json";
  nolm::testing::write_file(theirs, text + "]");
  fs::rename(theirs, index);
}

// Rewrites the file's bytes in place with its stamp kept (the same file,
// size and last-write time): a load served from the cache still shows what
// was there before, one that reads the file shows `bytes`.
void rewrite_keeping_stamp(const fs::path& file, const std::string& bytes) {
  struct stat before;
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_EQ(static_cast<off_t>(bytes.size()), before.st_size);
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

std::string with_title_of_o_changed(std::string text) {
  auto at = text.find("\"title of o\"");
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) text[at + 10] = 'O';
  return text;
}

// The writers' temporaries in `dir`.
std::vector<std::string> temporaries_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (is_store_temp_name(name)) out.push_back(name);
  }
  return out;
}

// A batch on a file another process wrote whose changes all leave it as it
// was caches what it read, as a load does: the next load is served without
// reading the file again. The temporary made for its save goes.
TEST_F(IndexTest, ABatchThatSavesNothingCachesTheFileItRead) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"a change of the list that discards",
       [] {
         EXPECT_TRUE(edit_list([](SessionList& l) {
           l.clear();
           return IndexChange::Discard;
         }));
       }},
      {"a change of an entry that discards",
       [] {
         EXPECT_TRUE(edit_entry("o", [](SessionIndexItem& e) {
           e.pinned = true;
           return IndexChange::Discard;
         }));
       }},
      {"a change of an entry not there",
       [] { (void)edit_entry("missing", [](SessionIndexItem&) { return IndexChange::Save; }); }},
      {"a change that throws",
       [] {
         EXPECT_THROW((void)edit_list([](SessionList& l) -> IndexChange {
                        l.clear();
                        throw std::runtime_error("edit failed");
                      }),
                      std::runtime_error);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_index_cache_for_tests();
    seed({item("a"), item("b")});
    ASSERT_TRUE(run(load_index()));
    save_as_another_process(index_file(), {item("a"), item("b"), item("o")});
    c.change();
    EXPECT_EQ(temporaries_in(sessions()), std::vector<std::string>{});
    rewrite_keeping_stamp(index_file(), with_title_of_o_changed(index_text()));
    const SessionList now = sessions_now();
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now[2].title, "title of o");
  }
}

// A batch whose read of another process's file fails leaves the cache as
// it was: the file it holds, back in place, is served from it. Its save's
// temporary goes.
TEST_F(IndexTest, ABatchWhoseReadFailsKeepsTheCache) {
  seed({item("a"), item("o")});
  ASSERT_TRUE(run(load_index()));
  fs::path kept = sessions() / "kept.json";
  fs::create_hard_link(index_file(), kept);
  fs::path broken = sessions() / "broken.json";
  nolm::testing::write_file(broken, "[{");
  fs::rename(broken, index_file());
  auto changed = edit_entry("a", [](SessionIndexItem& e) {
    e.pinned = true;
    return IndexChange::Save;
  });
  ASSERT_FALSE(changed);
  EXPECT_TRUE(starts_with(changed.error(), "could not parse ")) << changed.error();
  EXPECT_EQ(temporaries_in(sessions()), std::vector<std::string>{});
  rewrite_keeping_stamp(kept, with_title_of_o_changed(nolm::testing::read_file(kept)));
  fs::rename(kept, index_file());
  const SessionList now = sessions_now();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[1].title, "title of o");
}

// The file a save leaves is the one writing every entry afresh would give,
// whatever the batch started from (the list it wrote, a list read from the
// file, another process's file with entries written in another form) and
// however its changes moved, changed, discarded or threw: no entry keeps
// bytes of what it was before.
TEST_F(IndexTest, ASavedFileIsWhatWritingEveryEntryAfreshGives) {
  SessionList base;
  for (int i = 0; i < 8; ++i) base.push_back(item("s" + std::to_string(i)));
  base[2].effort = Effort::Ultra;
  base[6].branch = std::string("feature-\xff");
  base[7].extra = {{"fromNewer", 1}};
  auto entry_text = [](const SessionIndexItem& e) {
    return records::write_session_index_item(effort_to_stored(e));
  };
  auto text_of = [&](const SessionList& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + entry_text(list[i]);
    return out + "]";
  };

  // One change of a batch: of the first entry with `id`, or of the whole list.
  struct Edit {
    std::string id;
    std::function<IndexChange(SessionIndexItem&)> entry;
    std::function<IndexChange(SessionList&)> list;
  };
  auto on_entry = [](std::string id, std::function<void(SessionIndexItem&)> f,
                     IndexChange asked = IndexChange::Save) {
    return Edit{std::move(id), [f, asked](SessionIndexItem& e) { return f(e), asked; }, nullptr};
  };
  auto on_list = [](std::function<void(SessionList&)> f, IndexChange asked = IndexChange::Save) {
    return Edit{"", nullptr, [f, asked](SessionList& l) { return f(l), asked; }};
  };
  auto throwing = [](std::function<void(SessionList&)> f) {
    return Edit{"", nullptr, [f](SessionList& l) -> IndexChange {
                  f(l);
                  throw std::runtime_error("edit failed");
                }};
  };
  // The list the edits leave, each run alone on a copy.
  auto expected_after = [](SessionList list, const std::vector<Edit>& edits) {
    for (const Edit& edit : edits) {
      SessionList copy = list;
      try {
        if (edit.entry) {
          auto at = std::ranges::find(copy, edit.id, &SessionIndexItem::session_id);
          if (at == copy.end() || edit.entry(*at) == IndexChange::Discard) continue;
        } else if (edit.list(copy) == IndexChange::Discard) {
          continue;
        }
      } catch (const std::runtime_error&) {
        continue;
      }
      list = std::move(copy);
    }
    return list;
  };

  struct Case {
    const char* what;
    std::vector<Edit> edits;
  };
  const std::vector<Case> cases = {
      {"one flag set", {on_entry("s3", [](auto& e) { e.pinned = true; })}},
      {"an entry added in front, then one changed",
       {on_list([](auto& l) { l.insert(l.begin(), item("new")); }),
        on_entry("s0", [](auto& e) { e.title = "first"; })}},
      {"one removed, one added at the end",
       {on_list([](auto& l) { l.erase(l.begin() + 4); }),
        on_list([](auto& l) { l.push_back(item("last")); })}},
      {"two entries swapped", {on_list([](auto& l) { std::swap(l[1], l[5]); })}},
      {"ultra given up, a title changed by a change of the list",
       {on_entry("s2", [](auto& e) { e.effort = Effort::High; }),
        on_list([](auto& l) { l[6].title = "in place"; })}},
      {"changed then discarded between two kept",
       {on_entry("s1", [](auto& e) { e.pinned = true; }),
        on_list(
            [](auto& l) {
              l[1].title = "lost";
              l.erase(l.begin() + 3);
            },
            IndexChange::Discard),
        on_entry(
            "s1", [](auto& e) { e.title = "lost"; }, IndexChange::Discard),
        on_entry("s3", [](auto& e) { e.archived = true; })}},
      {"changed then thrown, then a change that changes nothing",
       {on_entry("s5", [](auto& e) { e.aside = true; }), throwing([](auto& l) {
          l[5].aside = false;
          l.pop_back();
        }),
        on_list([](auto&) {})}},
      {"every entry changed", {on_list([](auto& l) {
         for (auto& e : l) e.archived = true;
       })}},
      {"all taken out and put back the other way round", {on_list([](auto& l) {
         SessionList back(l.rbegin(), l.rend());
         l.clear();
         l = std::move(back);
       })}},
      {"the entry with kept keys changed", {on_entry("s7", [](auto& e) { e.title = "kept"; })}},
  };

  // Another process's save of the list with one entry changed, one added and
  // one written with white space inside.
  SessionList other = base;
  other[4].hidden = true;
  other.push_back(item("theirs"));
  std::string spaced = entry_text(other[1]);
  spaced.replace(spaced.find(",\"cwd\""), 1, " ,  ");
  std::string other_text = "[";
  for (size_t i = 0; i < other.size(); ++i) {
    other_text += (i ? "," : "") + (i == 1 ? spaced : entry_text(other[i]));
  }
  other_text += "]";
  // The same with white space around and between the entries, which a save
  // that keeps the entries' bytes does not keep.
  std::string spread_text = "[\n ";
  for (size_t i = 0; i < other.size(); ++i) {
    spread_text += (i ? " ,\n " : "") + (i == 1 ? spaced : entry_text(other[i]));
  }
  spread_text += "\n]\n";

  enum class Start { Saved, Read, OtherProcess, OtherProcessSpread };
  for (Start start : {Start::Saved, Start::Read, Start::OtherProcess, Start::OtherProcessSpread}) {
    for (const Case& c : cases) {
      const std::string what =
          std::string(c.what) + " from start " + std::to_string(static_cast<int>(start));
      seed(base);
      SessionList before = base;
      if (start == Start::Read) forget_index_cache_for_tests();
      ASSERT_TRUE(run(load_index())) << what;
      if (start == Start::OtherProcess || start == Start::OtherProcessSpread) {
        fs::path theirs = sessions() / "theirs.json";
        nolm::testing::write_file(theirs, start == Start::OtherProcess ? other_text : spread_text);
        fs::rename(theirs, index_file());
      }
      if (start != Start::Saved) {
        // As a read gives it: the branch that was not UTF-8 reads as U+FFFD.
        auto read = json::from_str<SessionList>(index_text());
        ASSERT_TRUE(read) << what;
        before = std::move(*read);
        for (auto& e : before) effort_from_stored(e);
      }
      QueuedChanges queued;
      {
        auto held = run(lock_index());
        ASSERT_TRUE(held) << held.error();
        for (const Edit& edit : c.edits) {
          if (edit.entry) {
            queued.add([edit] { return edit_entry(edit.id, edit.entry); });
          } else {
            queued.add([edit] { return edit_list(edit.list); });
          }
        }
      }
      queued.finish();
      const SessionList expected = expected_after(before, c.edits);
      EXPECT_EQ(index_text(), text_of(expected)) << what;
      EXPECT_EQ(sessions_now(), expected) << what;

      // A change outside any batch, saved whole as lock_index's holders do.
      {
        auto held = run(lock_index());
        ASSERT_TRUE(held) << held.error();
        auto list = run(load_sessions());
        ASSERT_TRUE(list) << list.error();
        list->front().pinned = !list->front().pinned;
        std::swap(list->back(), (*list)[list->size() / 2]);
        ASSERT_TRUE(run(save_index(*list))) << what;
        EXPECT_EQ(index_text(), text_of(*list)) << what;
      }
    }
  }
}

// A batch on another process's file may take the entries of the list that
// was cached, but never of one a reader still holds.
TEST_F(IndexTest, AListAReaderHoldsStaysWholeWhileABatchReadsAnotherProcessesFile) {
  SessionList base;
  for (int i = 0; i < 6; ++i) base.push_back(item("s" + std::to_string(i)));
  seed(base);
  auto held = run(load_index());
  ASSERT_TRUE(held) << held.error();
  SessionList other = base;
  other[2].hidden = true;
  fs::path theirs = sessions() / "theirs.json";
  nolm::testing::write_file(
      theirs, records::write_session_index_item(other[0]).insert(0, "[") + "," + [&] {
        std::string rest;
        for (size_t i = 1; i < other.size(); ++i)
          rest += (i > 1 ? "," : "") + records::write_session_index_item(other[i]);
        return rest + "]";
      }());
  fs::rename(theirs, index_file());
  auto pinned = edit_entry("s4", [](SessionIndexItem& e) {
    e.pinned = true;
    return IndexChange::Save;
  });
  ASSERT_TRUE(pinned) << pinned.error();
  EXPECT_EQ(**held, base);
  other[4].pinned = true;
  EXPECT_EQ(sessions_now(), other);
}

// A batch on another process's file, on the cached list no one holds,
// whatever that process changed, added or removed: the changed entries
// are read, the others taken, and the batch's change lands on the right one.
TEST_F(IndexTest, ABatchOnAnotherProcessesFileTakesTheCachedEntriesWhereTheyNowStand) {
  const TheirsCase cases[] = {
      {"one entry changed", {item("a"), hidden_item("b"), item("c"), item("d")}},
      {"the first and the last changed",
       {hidden_item("a"), item("b"), item("c"), hidden_item("d")}},
      {"none changed", {item("a"), item("b"), item("c"), item("d")}},
      {"one added", {item("a"), item("b"), item("n"), item("c"), item("d")}},
      {"one removed", {item("a"), item("c"), item("d")}},
      {"one removed, one changed", {item("a"), item("c"), hidden_item("d")}},
      {"one removed, one added at the end", {item("a"), item("c"), item("d"), item("n")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_index_cache_for_tests();
    seed({item("a"), item("b"), item("c"), item("d")});
    save_as_another_process(index_file(), c.theirs);
    auto pinned = edit_entry("c", [](SessionIndexItem& e) {
      e.pinned = true;
      return IndexChange::Save;
    });
    ASSERT_TRUE(pinned) << pinned.error();
    SessionList expected = c.theirs;
    for (auto& e : expected) e.pinned = e.session_id == "c";
    EXPECT_EQ(sessions_now(), expected);
    forget_index_cache_for_tests();
    EXPECT_EQ(sessions_now(), expected);
  }
}

// A change that finds the cache current while another process holds the
// lock file works, once it has the lock, on the file that process saved
// meanwhile, whatever it changed, the changed entry itself included.
TEST_F(IndexTest, AChangeWaitingForTheLockFileWorksOnTheFileSavedMeanwhile) {
  const TheirsCase cases[] = {
      {"another entry changed and one added", {item("a"), hidden_item("b"), item("n"), item("c")}},
      {"one removed", {item("a"), item("c")}},
      {"the changed entry changed", {item("a"), item("b"), hidden_item("c")}},
      {"nothing changed", {item("a"), item("b"), item("c")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_index_cache_for_tests();
    seed({item("a"), item("b"), item("c")});
    ASSERT_TRUE(run(load_index()));
    const fs::path lock_path = home() / "index.json.lock";
    const int held = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    struct stat lock_file {};
    ASSERT_EQ(::fstat(held, &lock_file), 0);
    auto pinning = std::async(std::launch::async, [] {
      return edit_entry("c", [](SessionIndexItem& e) {
        e.pinned = true;
        return IndexChange::Save;
      });
    });
    // A waiter for the lock shows in /proc/locks as "->" on its inode.
    const std::string inode = ":" + std::to_string(lock_file.st_ino) + " ";
    auto waits = [&] {
      std::istringstream locks(nolm::testing::read_file("/proc/locks"));
      for (std::string line; std::getline(locks, line);)
        if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos)
          return true;
      return false;
    };
    nolm::testing::eventually(waits, std::chrono::seconds(30));
    const bool waited = waits();
    save_as_another_process(index_file(), c.theirs);
    ::close(held);
    auto pinned = pinning.get();
    ASSERT_TRUE(waited);
    ASSERT_TRUE(pinned) << pinned.error();
    SessionList expected = c.theirs;
    for (auto& e : expected) e.pinned = e.session_id == "c";
    EXPECT_EQ(sessions_now(), expected);
    forget_index_cache_for_tests();
    EXPECT_EQ(sessions_now(), expected);
  }
}

// A batch on another process's file takes the entries of the list that
// was cached when no reader holds it; a reader meanwhile reads that
// process's file whole, and the batch's save is read once it is answered.
TEST_F(IndexTest, AReaderDuringABatchOnAnotherProcessesFileReadsThatFile) {
  seed({item("a"), item("b")});
  ASSERT_TRUE(run(load_index()));
  SessionList other{item("a"), item("b"), item("o")};
  other[0].hidden = true;
  save_as_another_process(index_file(), other);
  Result<SharedSessions> seen = std::unexpected(std::string("not read"));
  auto pinned = edit_entry("o", [&](SessionIndexItem& e) {
    // Another thread: the reader takes no lock and must not wait for this batch.
    std::thread reader([&] { seen = run(load_index()); });
    reader.join();
    e.pinned = true;
    return IndexChange::Save;
  });
  ASSERT_TRUE(pinned) << pinned.error();
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ(**seen, other);
  other[2].pinned = true;
  EXPECT_EQ(sessions_now(), other);
}

// Callers hear a change was saved only once the file holds it, though a
// batch lets go of the index before it answers and the next one starts
// meanwhile; a refused change is in no file.
TEST_F(IndexTest, EveryChangeIsInTheFileWhenItsCallerHearsItWasSaved) {
  constexpr int kTasks = 20;
  constexpr int kChanges = 15;
  SessionList list;
  for (int i = 0; i < kTasks * kChanges; ++i) list.push_back(item("s" + std::to_string(i)));
  seed(std::move(list));
  auto file_entry = [this](const std::string& id) -> std::optional<SessionIndexItem> {
    auto read = json::from_str<SessionList>(index_text());
    if (!read) return std::nullopt;
    auto at = std::ranges::find(*read, id, &SessionIndexItem::session_id);
    if (at == read->end()) return std::nullopt;
    return *at;
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      for (int k = 0; k < kChanges; ++k) {
        const std::string id = "s" + std::to_string(t + kTasks * k);
        if (k % 4 == 3) {
          try {
            (void)edit_entry(id, [](SessionIndexItem& e) -> IndexChange {
              e.aside = true;
              throw std::runtime_error("refused");
            });
            ++wrong;
          } catch (const std::runtime_error&) {
          }
          continue;
        }
        auto saved = edit_entry(id, [](SessionIndexItem& e) {
          e.pinned = true;
          return IndexChange::Save;
        });
        auto there = file_entry(id);
        if (!saved || !there || !there->pinned) ++wrong;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(wrong, 0);
  forget_index_cache_for_tests();
  int pinned = 0, aside = 0;
  for (const auto& e : sessions_now()) {
    pinned += e.pinned;
    aside += e.aside;
  }
  EXPECT_EQ(pinned, kTasks * (kChanges - kChanges / 4));
  EXPECT_EQ(aside, 0);
}

// 5,000 sessions; 50 tasks at once each pin some and complete others.
TEST_F(IndexTest, ConcurrentChangesLoseNoUpdate) {
  constexpr int kSessions = 5000;
  constexpr int kTasks = 50;
  constexpr int kRounds = 3;
  SessionList list;
  for (int i = 0; i < kSessions; ++i) list.push_back(item("session-" + std::to_string(i)));
  seed(std::move(list));

  auto target = [](int task, int round) { return task + kTasks * round * 7; };
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([t, &target] {
      for (int r = 0; r < kRounds; ++r) {
        std::string id = "session-" + std::to_string(target(t, r));
        SessionFlags flags{.pinned = true};
        auto pinned = runtime::block_on(set_session_flags(id, flags));
        ASSERT_TRUE(pinned && *pinned) << (pinned ? "missing" : pinned.error());
        std::string other = "session-" + std::to_string(target(t, r) + kTasks);
        auto status = runtime::block_on(set_session_status(other, SessionStatus::Completed));
        ASSERT_TRUE(status && *status) << (status ? "missing" : status.error());
      }
    });
  }
  for (auto& t : tasks) t.join();

  forget_index_cache_for_tests();
  SessionList after = sessions_now();
  ASSERT_EQ(after.size(), static_cast<size_t>(kSessions));
  int pinned = 0, completed = 0;
  for (const auto& e : after) {
    pinned += e.pinned;
    completed += e.status == SessionStatus::Completed;
  }
  EXPECT_EQ(pinned, kTasks * kRounds);
  EXPECT_EQ(completed, kTasks * kRounds);
}

// Pins its half of the sessions one change at a time. Run in two processes
// by the test below.
TEST(IndexChild, PinHalf) {
  const char* half = std::getenv("NOLM_TEST_INDEX_HALF");
  if (!half) GTEST_SKIP() << "run by TwoProcessesLoseNoUpdate";
  int count = std::atoi(std::getenv("NOLM_TEST_INDEX_COUNT"));
  for (int i = 0; i < count; ++i) {
    std::string id = std::string(half) + "-" + std::to_string(i);
    SessionFlags flags{.pinned = true};
    auto r = runtime::block_on(set_session_flags(id, flags));
    ASSERT_TRUE(r && *r) << (r ? "missing " + id : r.error());
  }
}

TEST_F(IndexTest, TwoProcessesSharingTheDataDirectoryLoseNoUpdate) {
  constexpr int kCount = 200;
  SessionList list;
  for (const char* half : {"left", "right"}) {
    for (int i = 0; i < kCount; ++i)
      list.push_back(item(std::string(half) + "-" + std::to_string(i)));
  }
  seed(std::move(list));

  ScopedEnv count("NOLM_TEST_INDEX_COUNT", std::to_string(kCount).c_str());
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=IndexChild.PinHalf";
  std::vector<pid_t> children;
  for (const char* half : {"left", "right"}) {
    ScopedEnv which("NOLM_TEST_INDEX_HALF", half);
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ), 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  SessionList after = sessions_now();
  int pinned = 0;
  for (const auto& e : after) pinned += e.pinned;
  EXPECT_EQ(pinned, 2 * kCount);
  EXPECT_TRUE(fs::exists(home() / "index.json.lock"));
}

// Adds entries and pins them from eight tasks until it is killed, writing a
// line to the report once each change is told it was saved. Run by the test
// below.
TEST(IndexChild, ChangeUntilKilled) {
  const char* report = std::getenv("NOLM_TEST_INDEX_REPORT");
  if (!report) GTEST_SKIP() << "run by ChangesToldSavedSurviveAKilledProcess";
  const std::string round = std::getenv("NOLM_TEST_INDEX_ROUND");
  int fd = ::open(report, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto tell = [fd](const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([&, t] {
      for (int k = 0; k < 200; ++k) {
        std::string id = "r" + round + "-t" + std::to_string(t) + "-" + std::to_string(k);
        auto added = runtime::block_on(add_session(item(id)));
        ASSERT_TRUE(added) << added.error();
        tell("add " + id);
        SessionFlags flags{.pinned = true};
        auto pinned = runtime::block_on(set_session_flags(id, flags));
        ASSERT_TRUE(pinned && *pinned) << (pinned ? "missing" : pinned.error());
        tell("pin " + id);
      }
    });
  }
  for (auto& t : tasks) t.join();
}

// This process changes entries of its own while the other one is killed,
// mid-save or not: its batches read the files the killed one left.
TEST_F(IndexTest, ChangesToldSavedSurviveAKilledProcess) {
  constexpr int kKills = 30;
  constexpr int kHere = 4;
  SessionList seeded;
  for (int t = 0; t < kHere; ++t) {
    seeded.push_back(item("here-" + std::to_string(t)));
    seeded.back().title = "0";
  }
  seed(std::move(seeded));
  fs::path report = home() / "report";
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=IndexChild.ChangeUntilKilled";
  ScopedEnv report_env("NOLM_TEST_INDEX_REPORT", report.c_str());
  std::mt19937 random(std::random_device{}());
  std::set<std::string> added, pinned;

  // A task per entry here counts its title up, noting each count told saved.
  struct Counters {
    std::atomic<int> told[kHere] = {};
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    void join() {
      stop = true;
      for (auto& t : threads) t.join();
      threads.clear();
    }
    ~Counters() { join(); }
  } here;
  for (int t = 0; t < kHere; ++t) {
    here.threads.emplace_back([&here, t] {
      for (int k = 1; !here.stop; ++k) {
        auto counted = runtime::block_on(
            change_index_entry("here-" + std::to_string(t), [k](SessionIndexItem& e) {
              e.title = std::to_string(k);
              return IndexChange::Save;
            }));
        if (!counted) {
          ++here.failed;
          return;
        }
        here.told[t] = k;
      }
    });
  }

  for (int round = 0; round < kKills; ++round) {
    ScopedEnv round_env("NOLM_TEST_INDEX_ROUND", std::to_string(round).c_str());
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 180));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    // Only whole lines were told: a write cut by the kill where it crosses a
    // page leaves a torn tail. Each round reads a fresh report.
    std::string text = nolm::testing::read_file(report);
    auto whole = text.rfind('\n');
    text.resize(whole == std::string::npos ? 0 : whole + 1);
    fs::remove(report);
    std::istringstream told(text);
    for (std::string word, id; told >> word >> id;) (word == "add" ? added : pinned).insert(id);
    int counted[kHere];
    for (int t = 0; t < kHere; ++t) counted[t] = here.told[t];
    forget_index_cache_for_tests();
    auto list = run(load_sessions());
    ASSERT_TRUE(list) << "after kill " << round << ": " << list.error();
    std::set<std::string> present, pinned_now;
    for (const auto& e : *list) {
      EXPECT_TRUE(present.insert(e.session_id).second) << "twice: " << e.session_id;
      if (e.pinned) pinned_now.insert(e.session_id);
    }
    for (const auto& id : added) ASSERT_TRUE(present.contains(id)) << "lost " << id;
    for (const auto& id : pinned) ASSERT_TRUE(pinned_now.contains(id)) << "lost the pin of " << id;
    for (int t = 0; t < kHere; ++t) {
      const SessionIndexItem& e = testing::by_id(*list, "here-" + std::to_string(t));
      EXPECT_GE(std::atoi(e.title.c_str()), counted[t]) << "lost a count of " << e.session_id;
    }
  }
  here.join();
  EXPECT_EQ(here.failed, 0);
  EXPECT_GT(pinned.size(), 0u) << "no change was saved before a kill";
  for (int t = 0; t < kHere; ++t) EXPECT_GT(here.told[t], 0) << "no count saved here";
}

}  // namespace
}  // namespace nolm::store
