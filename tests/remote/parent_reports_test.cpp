// Dropping a session's parent reports: its owed entry, reports and acts go,
// the rest stays (keys the record does not know are not written back), and
// an unchanged file is not rewritten.

#include "remote/parent_reports.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/uuid.h"
#include "remote/remote_tasks.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "store/durable_write.h"
#include "store/json_file.h"
#include "store/session_index.h"
#include "support/temp_dir.h"

namespace nolm::remote {
namespace {

using nolm::testing::read_file;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;
using nolm::testing::write_file;

// Exercises the file of owed children, waiting reports and kept acts in a temporary home folder. A
// test writes the file by hand or through the save, push and keep functions, waits for one
// operation with block_on, then compares raw text, the reloaded record or the file's stamp.
// ParentPollTest extends this fixture with a session index, because a poll weighs the file against
// the sessions it finds there. The age and key-order tests work on records in memory and need no
// home folder.
class ParentReportsTest : public ::testing::Test {
 protected:
  ParentReportsTest() : env_("NOLM_HOME", home_.path().c_str()) {
    store::forget_data_dir_for_tests();
  }
  ~ParentReportsTest() override { store::forget_data_dir_for_tests(); }
  fs::path file() const { return home_ / "parent-reports.json"; }
  Result<> drop(const char* id) { return runtime::block_on(drop_parent_reports(id)); }

  // Built before env_, which reads its path; swapping the two members would hand env_ the path of
  // an object not yet constructed.
  TempDir home_;
  ScopedEnv env_;
};

TEST_F(ParentReportsTest, DropsEverythingTheSessionOwes) {
  // The id a is owed twice so that both copies have to go. Its act was the only one, and an empty
  // acts list is left out of the file, while owed and pending are written even when empty.
  write_file(file(), R"({"owed":["a","b","a"],"pending":[
    {"id":"1","child":"a","parent":"p","title":"t","text":"x"},
    {"id":"2","child":"b","parent":"p","title":"t","text":"y"}],
    "acts":[{"id":"3","child":"a","task":"k","title":"t","text":"z"}],"later":{"k":1}})");
  ASSERT_TRUE(drop("a"));
  EXPECT_EQ(read_file(file()), R"({
  "owed": [
    "b"
  ],
  "pending": [
    {
      "id": "2",
      "child": "b",
      "parent": "p",
      "title": "t",
      "text": "y"
    }
  ]
})");
}

TEST_F(ParentReportsTest, NothingToDropWritesNothing) {
  ASSERT_TRUE(drop("a"));
  EXPECT_FALSE(fs::exists(file()));
  // The space after the colon but no line breaks makes this differ from the saved layout, so a
  // rewrite would show in the text as well as in the stamp.
  write_file(file(), R"({"owed": ["b"]})");
  auto before = runtime::block_on(store::file_stamp(file()));
  ASSERT_TRUE(drop("a"));
  EXPECT_EQ(runtime::block_on(store::file_stamp(file())), before);
  EXPECT_EQ(read_file(file()), R"({"owed": ["b"]})");
}

TEST_F(ParentReportsTest, AnUnreadableFileFailsAndStays) {
  // The entry has an id and nothing else. The error has to name both the file and the first field
  // found missing, so the log tells where to look.
  write_file(file(), R"({"pending":[{"id":"1"}]})");
  auto r = drop("a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("could not parse " + file().string(), 0), 0u) << r.error();
  EXPECT_NE(r.error().find("missing field `child`"), std::string::npos) << r.error();
}

TEST_F(ParentReportsTest, SavingWritesTheWholeRecordThatLoadingReadsBack) {
  ParentReports reports;
  reports.owed = {"a"};
  reports.acts.push_back(
      KeptAct{.id = "3", .child = "a", .task = "k", .title = "t", .text = "z", .merged = 7});
  ASSERT_TRUE(runtime::block_on(save_parent_reports(file(), reports)));
  auto back = runtime::block_on(read_parent_reports());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->owed, reports.owed);
  EXPECT_EQ(back->acts, reports.acts);
  // A regular file stands where a folder would be needed, so nothing can be created below it. The
  // save has to report this through its result.
  write_file(home_ / "plain", "x");
  auto blocked = runtime::block_on(save_parent_reports(home_ / "plain" / "x.json", reports));
  EXPECT_FALSE(blocked);
}

// Only an id listed in "owed" owes reports; a file that is missing or does
// not parse holds none, and the read never fails.
TEST_F(ParentReportsTest, ParentReportForAnswersWhetherTheIdIsOwed) {
  auto owes = [](const char* id) { return runtime::block_on(parent_report_for(id)); };
  EXPECT_FALSE(owes("a"));
  write_file(
      file(),
      R"({"owed":["a"],"pending":[{"id":"1","child":"b","parent":"p","title":"t","text":"x"}]})");
  EXPECT_TRUE(owes("a"));
  EXPECT_FALSE(owes("b"));  // reports waiting for it do not make it owed
  // Ids are compared by exact case.
  EXPECT_FALSE(owes("A"));
  // The owed list itself is well formed here. One broken pending entry makes the whole file
  // unreadable, so a no longer counts as owed.
  write_file(file(), R"({"owed":["a"],"pending":[{"id":"1"}]})");
  EXPECT_FALSE(owes("a"));
  EXPECT_EQ(read_file(file()), R"({"owed":["a"],"pending":[{"id":"1"}]})");
}

// The owed list alone, read without a lock: whatever stops the file from
// being read owes nothing.
TEST_F(ParentReportsTest, LoadingTheOwedListNeverFails) {
  auto owed = [] { return runtime::block_on(load_parent_reports()); };
  EXPECT_TRUE(owed().empty());
  write_file(file(), R"({"owed":["a","b"],"acts":[]})");
  EXPECT_EQ(owed(), (std::vector<std::string>{"a", "b"}));
  // A file of blanks is no JSON document; it gives an empty list just like a missing file.
  write_file(file(), "  \n");
  EXPECT_TRUE(owed().empty());
  write_file(file(), R"({"owed":["a"],"pending":[{"id":"1"}]})");
  EXPECT_TRUE(owed().empty());
  EXPECT_EQ(read_file(file()), R"({"owed":["a"],"pending":[{"id":"1"}]})");
}

// The report's text comes first, then the child, the parent and the title.
TEST_F(ParentReportsTest, PushingFilesTheReportUnderANewId) {
  // The four arguments are all texts, so a swapped pair would still compile; four different values
  // make a mix-up visible below.
  ASSERT_TRUE(runtime::block_on(push_parent_report("the text", "kid", "far", "The title")));
  auto back = runtime::block_on(read_parent_reports());
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->pending.size(), 1u);
  const Report& r = back->pending[0];
  EXPECT_EQ(r.text, "the text");
  EXPECT_EQ(r.child, "kid");
  EXPECT_EQ(r.parent, "far");
  EXPECT_EQ(r.title, "The title");
  // The id has to carry its time of creation, because the record has no date field and the weekly
  // pruning reads the age from the id.
  EXPECT_TRUE(uuid_v7_millis(r.id)) << r.id;
}

// A UUID v7 text carrying `seconds` (Unix time).
std::string made_at(int64_t seconds) {
  // A fresh id supplies the version, variant and random bits; only the leading 48 bits, which hold
  // the time, are replaced.
  Uuid id = new_uuid_v7();
  const auto ms = static_cast<uint64_t>(seconds) * 1000;
  // Stores the milliseconds with the highest byte first, as version 7 requires. For 1'600'000'000
  // seconds the value is 0x01748 76E8000, so the bytes become 01 74 87 6E 80 00.
  for (int i = 0; i < 6; ++i) id.bytes[i] = static_cast<uint8_t>(ms >> (8 * (5 - i)));
  return to_string(id);
}

// The age comes from the id and a clock passed in as a fixed number, so the rows next to the limit
// do not depend on when the test runs. The limit is 7 * 86,400 = 604,800 seconds, and an age equal
// to it is already dropped.
TEST(WeekPrune, DropsReportsAndActsAWeekOldOrMoreAndNothingWithoutAnAge) {
  constexpr int64_t now = 1'900'000'000;
  struct Case {
    const char* what;
    std::string id;
    bool kept;
  };
  // An id that yields no time is kept, as its age cannot be known. The row ahead of the clock has
  // an age of -60 seconds; computed without a sign it would wrap to a huge number and be dropped.
  const Case cases[] = {
      {"604,799 s old", made_at(now - 604799), true},
      {"604,800 s old", made_at(now - 604800), false},
      {"a month old", made_at(now - 2'592'000), false},
      {"made ahead of the clock", made_at(now + 60), true},
      {"not a UUID", "2026-01-02T03:04:05.678Z", true},
      {"a UUID without a time", to_string(new_uuid_v4()), true},
      // Version 1 of 2018-01-01T00:00:00Z: Gregorian ticks of 100 ns.
      {"a version 1 UUID of 2018", "b5ba4000-ee86-11e7-8000-000000000000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParentReports reports;
    // The same id goes into a report and an act, which holds both lists to one rule.
    reports.pending.push_back(
        Report{.id = c.id, .child = "c", .parent = "p", .title = "t", .text = "x"});
    reports.acts.push_back(
        KeptAct{.id = c.id, .child = "c", .task = "k", .title = "t", .text = "y"});
    prune_week_old(reports, now);
    EXPECT_EQ(reports.pending.size(), c.kept ? 1u : 0u);
    EXPECT_EQ(reports.acts.size(), c.kept ? 1u : 0u);
  }
}

// A task's own act is appended as it is; an act passed up from a machine
// below first drops what is a week old.
TEST_F(ParentReportsTest, KeepingAnActAppendsItWhilePassingOneUpPrunesFirst) {
  // A time in 2020, since these functions take no clock from the test and the act has to be over a
  // week old whenever it runs.
  const std::string old_id = made_at(1'600'000'000);
  ParentReports reports;
  reports.acts.push_back(
      KeptAct{.id = old_id, .child = "c", .task = "k", .title = "t", .text = "old"});
  ASSERT_TRUE(runtime::block_on(save_parent_reports(file(), reports)));
  KeptAct own{
      .id = to_string(new_uuid_v7()), .child = "c", .task = "k", .title = "t", .text = "own"};
  ASSERT_TRUE(runtime::block_on(keep_act(own)));
  auto kept = runtime::block_on(read_parent_reports());
  ASSERT_TRUE(kept) << kept.error();
  // The old act is still there, which shows that keeping an act does not prune.
  ASSERT_EQ(kept->acts.size(), 2u);
  EXPECT_EQ(kept->acts[0].id, old_id);
  EXPECT_EQ(kept->acts[1].text, "own");

  // The id x carries no time, so pruning can never remove this act for its age.
  KeptAct below{.id = "x", .child = "far", .task = "k2", .title = "t2", .text = "below"};
  ASSERT_TRUE(runtime::block_on(pass_act_up(below, "c")));
  auto passed = runtime::block_on(read_parent_reports());
  ASSERT_TRUE(passed) << passed.error();
  // Still two acts: the old one was pruned and one was appended. The new one is filed under c, the
  // child it was passed up through, and not under far, which it named itself.
  ASSERT_EQ(passed->acts.size(), 2u);
  EXPECT_EQ(passed->acts[0].text, "own");
  EXPECT_EQ(passed->acts[1].text, "below");
  EXPECT_EQ(passed->acts[1].child, "c");
}

TEST(ReportRecords, KeepTheirKeyOrderAndOmitWhatTheyMay) {
  struct Case {
    const char* what;
    std::string in;
    std::optional<std::string> out;  // none: unreadable
  };
  // nlohmann::json sorts object keys while parsing, so the order of the input is already lost
  // here. The order in the output can come only from the record.
  auto taken = [](const std::string& text) -> std::optional<std::string> {
    auto read = json::from_json<Taken>(nlohmann::json::parse(text));
    if (!read) return std::nullopt;
    return json::to_string(*read);
  };
  auto reports = [](const std::string& text) -> std::optional<std::string> {
    auto read = json::from_json<ParentReports>(nlohmann::json::parse(text));
    if (!read) return std::nullopt;
    return json::to_string(*read);
  };
  // Null facts and an empty facts list are different answers: the first is left out when written,
  // the second stays as []. The keys reports and gone are required, while an optional text that is
  // null reads as absent. The value merged has to be a whole number of zero or more, so -1 and 1.5
  // make the whole answer unreadable.
  const Case taken_cases[] = {
      {"facts null reads as none", R"({"reports":[],"gone":[],"facts":null})",
       R"({"reports":[],"gone":[]})"},
      {"facts empty stays", R"({"reports":[],"gone":[],"facts":[]})",
       R"({"reports":[],"gone":[],"facts":[]})"},
      {"facts not a list", R"({"reports":[],"gone":[],"facts":{}})", std::nullopt},
      {"no gone", R"({"reports":[]})", std::nullopt},
      {"the array form may end after gone", R"([[],[]])", R"({"reports":[],"gone":[]})"},
      {"the array form needs gone", R"([[]])", std::nullopt},
      {"a secret without label or url",
       R"({"gone":[],"reports":[],"secrets":[{"url":null,"reason":"r","name":"N","title":"T","child":"c","sessionId":"s","requestId":"q"}]})",
       R"({"reports":[],"gone":[],"secrets":[{"requestId":"q","sessionId":"s","child":"c","title":"T","name":"N","reason":"r"}]})"},
      {"a secret with both",
       R"({"gone":[],"reports":[],"secrets":[{"url":"https://x","label":"L","reason":"r","name":"N","title":"T","child":"c","sessionId":"s","requestId":"q"}]})",
       R"({"reports":[],"gone":[],"secrets":[{"requestId":"q","sessionId":"s","child":"c","title":"T","name":"N","label":"L","reason":"r","url":"https://x"}]})"},
      {"an act with merged",
       R"({"gone":[],"reports":[],"acts":[{"merged":7,"text":"x","title":"t","task":"k","child":"c","id":"i"}]})",
       R"({"reports":[],"gone":[],"acts":[{"id":"i","child":"c","task":"k","title":"t","text":"x","merged":7}]})"},
      {"an act with a negative merged",
       R"({"gone":[],"reports":[],"acts":[{"merged":-1,"text":"x","title":"t","task":"k","child":"c","id":"i"}]})",
       std::nullopt},
      {"an act with a fractional merged",
       R"({"gone":[],"reports":[],"acts":[{"merged":1.5,"text":"x","title":"t","task":"k","child":"c","id":"i"}]})",
       std::nullopt},
      {"a report without its title",
       R"({"gone":[],"reports":[{"id":"1","child":"c","parent":"p","text":"x"}]})", std::nullopt},
  };
  for (const Case& c : taken_cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(taken(c.in), c.out);
  }
  // The file's record is more lenient than the poll's answer: {} is readable and gives two empty
  // lists. The optional acts list appears only when it holds something.
  const Case file_cases[] = {
      {"owed only", R"({"owed":["a"]})", R"({"owed":["a"],"pending":[]})"},
      {"empty", R"({})", R"({"owed":[],"pending":[]})"},
      {"a key it does not know is dropped", R"({"later":{"x":1},"owed":["a"]})",
       R"({"owed":["a"],"pending":[]})"},
      {"an act without merged",
       R"({"acts":[{"id":"i","child":"c","task":"k","title":"t","text":"x"}]})",
       R"({"owed":[],"pending":[],"acts":[{"id":"i","child":"c","task":"k","title":"t","text":"x"}]})"},
  };
  for (const Case& c : file_cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(reports(c.in), c.out);
  }
}

// The poll's settling of the file, over a small index: a live owed child, an
// archived one, one never owed, with reports and acts of each.
class ParentPollTest : public ParentReportsTest {
 protected:
  // Each pair is a session id and whether it is archived. The index is written straight to disk,
  // so the poll reads it the way it would read a real one.
  void index(std::vector<std::pair<std::string, bool>> sessions) {
    std::vector<records::SessionIndexItem> items;
    for (auto& [id, archived] : sessions) {
      records::SessionIndexItem item;
      item.session_id = id;
      item.title = id;
      item.created = item.modified = "2026-01-02T03:04:05.678Z";
      item.archived = archived;
      items.push_back(item);
    }
    fs::create_directories(home_ / "sessions");
    write_file(home_ / "sessions" / "index.json", json::to_string(items));
  }
  Result<ParentPoll> poll(std::vector<std::string> children, std::vector<std::string> ack,
                          std::vector<std::string> forget) {
    return runtime::block_on(take_parent_poll(children, ack, forget));
  }
  static std::vector<std::string> ids(const std::vector<Report>& r) {
    std::vector<std::string> out;
    for (const auto& x : r) out.push_back(x.id);
    return out;
  }
  static std::vector<std::string> ids(const std::vector<KeptAct>& r) {
    std::vector<std::string> out;
    for (const auto& x : r) out.push_back(x.id);
    return out;
  }
  // Child a has two reports and one act, b and f one of each, so that acknowledging, archiving and
  // forgetting each remove different entries. The layout is not the one a save produces, so
  // comparing bytes reveals a rewrite.
  static constexpr const char* kFile = R"({"owed":["a","b","f"],"pending":[
    {"id":"r1","child":"a","parent":"p","title":"t","text":"x"},
    {"id":"r2","child":"b","parent":"p","title":"t","text":"x"},
    {"id":"r3","child":"a","parent":"p","title":"t","text":"x"},
    {"id":"r4","child":"f","parent":"p","title":"t","text":"x"}],
    "acts":[{"id":"k1","child":"b","task":"b","title":"t","text":"y"},
            {"id":"k2","child":"f","task":"f","title":"t","text":"y"},
            {"id":"k3","child":"a","task":"a","title":"t","text":"y"}]})";
};

TEST_F(ParentPollTest, AnswersTheLiveOwedChildrenAndDropsTheGoneOnes) {
  // The sessions cover a live owed child (a), an archived one (b), one about to be forgotten (f)
  // and a live one that was never owed (n).
  index({{"a", false}, {"b", true}, {"f", false}, {"n", false}});
  write_file(file(), kFile);
  // The acknowledgement takes out r3 and k3, and forgetting f takes out r4 and k2. As b is
  // archived, its report r2 goes as well, and b is answered as gone together with n, which owes
  // nothing. That leaves r1 and k1.
  auto taken = poll({"a", "b", "n"}, {"r3", "k3"}, {"f"});
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(ids(taken->reports), (std::vector<std::string>{"r1"}));
  EXPECT_EQ(taken->gone, (std::vector<std::string>{"b", "n"}));
  // The archived child's act is still answered: the bot hears of it.
  EXPECT_EQ(ids(taken->acts), (std::vector<std::string>{"k1"}));
  EXPECT_EQ(taken->here, (std::vector<std::string>{"a"}));
  auto left = runtime::block_on(read_parent_reports());
  ASSERT_TRUE(left);
  EXPECT_EQ(left->owed, (std::vector<std::string>{"a"}));
  // An answered report stays in the file until a later poll acknowledges it, so an answer that
  // gets lost on the way can be given again.
  EXPECT_EQ(ids(left->pending), (std::vector<std::string>{"r1"}));
  EXPECT_EQ(ids(left->acts), (std::vector<std::string>{"k1"}));

  // An acknowledgement-only poll answers nothing and still applies its ack.
  auto acked = poll({}, {"r1", "k1"}, {});
  ASSERT_TRUE(acked) << acked.error();
  EXPECT_TRUE(acked->reports.empty() && acked->gone.empty() && acked->acts.empty());
  left = runtime::block_on(read_parent_reports());
  EXPECT_TRUE(left->pending.empty() && left->acts.empty());

  // Nothing changed: the file is not written.
  auto before = runtime::block_on(store::file_stamp(file()));
  // The child a is still live and owed, and the acknowledged id matches no entry, so there is no
  // change to save.
  ASSERT_TRUE(poll({"a"}, {"nothing"}, {}));
  EXPECT_EQ(runtime::block_on(store::file_stamp(file())), before);
}

TEST_F(ParentPollTest, AnIndexThatCannotBeReadFailsThePollAndDropsNothing) {
  write_file(file(), kFile);
  fs::create_directories(home_ / "sessions");
  // Cut off in the middle of an entry. Without the index an archived child cannot be told from a
  // live one, so the poll stops before it changes anything; even the acknowledged r1 stays.
  write_file(home_ / "sessions" / "index.json", "[{\"sessionId\":");
  auto taken = poll({"a", "b"}, {"r1"}, {});
  ASSERT_FALSE(taken);
  EXPECT_EQ(read_file(file()), kFile);
}

TEST_F(ParentReportsTest, ForgettingRemoteTasksRewritesOnlyAFileItCouldRead) {
  const fs::path tasks = home_ / "remote-tasks.json";
  // The hook runs only when a machine lost its last task.
  int fewer = 0;
  // The result has two levels: whether the call worked, and inside it whether some machine lost
  // its last task. Testing the outer one alone says nothing about the machines.
  auto forget = [&fewer](std::vector<std::string> ids) {
    return runtime::block_on(forget_remote_tasks(std::move(ids), [&fewer] { ++fewer; }));
  };
  // Nothing to forget: the file is not touched.
  ASSERT_TRUE(forget({}));
  EXPECT_FALSE(fs::exists(tasks));
  // Two tasks on m1 and one on m2, so removing c1 must not count as losing a machine, while
  // removing c2 after it must.
  write_file(tasks, R"([{"machine":"m1","child":"c1","parent":"p"},
    {"machine":"m1","child":"c2","parent":"p"},{"machine":"m2","child":"c3","parent":"p"}])");
  auto none = forget({"zz"});
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  EXPECT_EQ(runtime::block_on(load_remote_tasks()).size(), 3u);
  auto one = forget({"c1"});
  ASSERT_TRUE(one);
  EXPECT_FALSE(*one) << "m1 still has a task";
  EXPECT_EQ(fewer, 0);
  auto machine = forget({"c2"});
  ASSERT_TRUE(machine);
  EXPECT_TRUE(*machine) << "m1 had its last task";
  EXPECT_EQ(fewer, 1);
  EXPECT_EQ(runtime::block_on(load_remote_tasks()),
            (std::vector<Remote>{{.machine = "m2", .child = "c3", .parent = "p"}}));

  // A write that fails is logged, and the machine that lost its last task is
  // still counted.
  store::fail_replaces_in_for_tests(home_.path(), ENOSPC, "remote-tasks.json");
  ::testing::internal::CaptureStderr();
  auto unwritten = forget({"c3"});
  const std::string logged = ::testing::internal::GetCapturedStderr();
  // Cleared before the first fatal assertion, which would leave the test at once and keep the
  // failure switched on for the tests that follow.
  store::fail_replaces_in_for_tests({}, 0);
  ASSERT_TRUE(unwritten) << unwritten.error();
  EXPECT_TRUE(*unwritten);
  EXPECT_EQ(fewer, 2);
  EXPECT_EQ(logged.rfind("[remote reports err] ", 0), 0u) << logged;
  EXPECT_NE(logged.find("No space left on device"), std::string::npos) << logged;
  // The task c3 is still on disk although the call reported success and ran the hook, so after a
  // failed write the file lags behind the answer.
  EXPECT_EQ(runtime::block_on(load_remote_tasks()).size(), 1u);

  // The entry has no parent, which makes the list unreadable. Here the call itself fails and the
  // hook does not run, unlike the failed write above.
  const std::string broken = R"([{"machine":"m2","child":"c3"}])";
  write_file(tasks, broken);
  ASSERT_FALSE(forget({"c3"}));
  EXPECT_EQ(read_file(tasks), broken);
  EXPECT_EQ(fewer, 2);
}

}  // namespace
}  // namespace nolm::remote
