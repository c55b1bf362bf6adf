// Other machines' task facts in "stall-remote.json": how a report replaces
// the last one, what marks it offline, how the file reads and is written,
// and reports of several machines arriving at once.
#include "stalls/stall_tracker.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "records/session_index_item.h"
#include "remote/parent_reports.h"
#include "runtime/runtime.h"
#include "stalls/stall_signal.h"
#include "store/data_dir.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace nolm::stalls {
namespace {

using Json = nlohmann::json;
using nolm::testing::read_file;
using nolm::testing::run;
using nolm::testing::write_file;

// Builds one task's facts as a machine reports them. The title equals the id so that a lookup can
// be checked by title, and the task is quiet unless busy is passed, which matters because last
// words are kept only for quiet tasks.
Json fact(const std::string& id, bool busy = false) {
  records::SessionIndexItem item;
  item.session_id = id;
  item.title = id;
  item.created = "2026-01-02T03:04:05.678Z";
  item.modified = item.created;
  return {{"item", records::write_session_index_item(records::as_value, item)},
          {"busy", busy},
          {"asking", false},
          {"background", false}};
}

// Gives each test its own data folder through NOLM_HOME and drops the state the process keeps in
// memory, both the located folder and the tracker, before and after the test. Without that a test
// could see the folder or the facts of the one before it.
class StallTrackerTest : public ::testing::Test {
 protected:
  StallTrackerTest() : env_("NOLM_HOME", home_.path().c_str()) { reset(); }
  // The body runs before the members are destroyed, so the state is dropped while the folder and
  // the variable are still in place.
  ~StallTrackerTest() override { reset(); }
  static void reset() {
    store::forget_data_dir_for_tests();
    forget_stall_tracker_for_tests();
  }
  std::filesystem::path file() const { return home_.path() / "stall-remote.json"; }
  Json saved() const { return Json::parse(read_file(file())); }
  // What a later process would load.
  std::map<std::string, RemoteFacts> reloaded() {
    // Memory is cleared first, so what comes back can only have been read from the file. The map
    // is copied out before the tracker's lock ends with this function.
    forget_stall_tracker_for_tests();
    auto tracker = run(lock_tracker());
    run(load_stall_remote(*tracker));
    return tracker->remote;
  }

  // Must stay above env_: members are initialised in the order they are declared, and env_ takes
  // its value from this path.
  nolm::testing::TempDir home_;
  nolm::testing::ScopedEnv env_;
};

TEST_F(StallTrackerTest, UnreadableFilesReadAsNoFacts) {
  // The last: one fact lacks "busy", so the whole file reads empty.
  Json no_busy = fact("s");
  no_busy.erase("busy");
  // The fact sits in an otherwise well-formed entry, so the missing "busy" alone is what empties
  // the result.
  Json one_bad = {{"m", {{"machine", nullptr}, {"facts", Json::array({no_busy})}}}};
  const std::string cases[] = {"", " \n\n ", "not json", one_bad.dump()};
  for (const auto& text : cases) {
    write_file(file(), text);
    EXPECT_TRUE(reloaded().empty()) << text;
  }
  // A null machine, an empty list and no "said" still make a valid entry: it is loaded with no
  // machine and no words, unlike the files above.
  write_file(file(), R"({"m":{"machine":null,"facts":[]}})");
  auto read = reloaded();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_FALSE(read["m"].machine);
  EXPECT_TRUE(read["m"].said.empty());
}

TEST_F(StallTrackerTest, AReportReplacesTheLastOneAndKeepsOnlyQuietTasksWords) {
  // In a live report a malformed fact is dropped by itself and the good one is kept, whereas a
  // malformed fact in the saved file empties the whole read.
  run(store_remote_facts("m1", "Box", std::vector<Json>{fact("a"), Json{{"item", 1}}}));
  const std::string text = read_file(file());
  EXPECT_EQ(text.find('\n'), std::string::npos) << "compact, one line";
  EXPECT_EQ(text.find("\"said\""), std::string::npos);
  EXPECT_NE(text.find("\"pr\":null"), std::string::npos);
  // The entry's own machine is an object, so this text could appear only if a fact carried a
  // machine string of its own.
  EXPECT_EQ(text.find("\"machine\":\""), std::string::npos) << "a fact without machine";
  EXPECT_EQ(saved()["m1"]["machine"], (Json{{"id", "m1"}, {"name", "Box"}, {"offline", false}}));
  ASSERT_EQ(saved()["m1"]["facts"].size(), 1u) << "the value that is no TaskFacts is dropped";

  // Words of three tasks; the next report has one of them busy and one gone.
  {
    // The words are put straight into memory and reach the file with the next report. The block
    // ends the lock before that report is stored.
    auto tracker = run(lock_tracker());
    tracker->remote["m1"].said = {{"a", "done a"}, {"b", "done b"}, {"c", "done c"}};
  }
  run(store_remote_facts("m1", "Box", std::vector<Json>{fact("a"), fact("b", true)}));
  // "a" is still quiet and keeps its words, "b" is now busy and "c" is no longer reported, so both
  // lose theirs.
  EXPECT_EQ(saved()["m1"]["said"], (Json{{"a", "done a"}}));
  // An empty list is still a report: the machine's entry stays, and "said" is left out once no
  // words remain. Passing no list at all, further down, removes the entry.
  run(store_remote_facts("m1", "Box", std::vector<Json>{}));
  EXPECT_FALSE(saved()["m1"].contains("said"));

  // The lookup takes only a session id, with no machine, and gives nothing for an unknown one.
  EXPECT_EQ(run(cached_remote_session("nobody")), std::nullopt);
  run(store_remote_facts("m1", "Box", std::vector<Json>{fact("a")}));
  EXPECT_EQ(run(cached_remote_session("a"))->title, "a");

  // No facts: the entry goes; for a machine without one nothing is written.
  run(store_remote_facts("m1", "Box", std::nullopt));
  EXPECT_EQ(saved(), Json::object());
  // With the file gone, any write would bring it back, which makes "nothing is written" visible.
  std::filesystem::remove(file());
  run(store_remote_facts("m2", "Other", std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(StallTrackerTest, LastWordsAreKeptForQuietTasksOfAKnownMachine) {
  // The child is the id matched against the session ids in the machine's facts; the other fields
  // are fixed filler.
  auto report = [](std::string child, std::string text) {
    return remote::Report{
        .id = "r", .child = std::move(child), .parent = "p", .title = "t", .text = std::move(text)};
  };
  run(note_remote_said("m1", {report("a", "done a")}));
  EXPECT_FALSE(std::filesystem::exists(file())) << "no facts of the machine: nothing kept";

  run(store_remote_facts("m1", "Box", std::vector<Json>{fact("a"), fact("b", true), fact("c")}));
  const std::string before = read_file(file());
  // Each report fails for its own reason: "b" is busy, "gone" is not among the facts, and the text
  // for "c" starts with the nudge prefix. Equal file bytes show that none of them left a trace.
  run(note_remote_said(
      "m1", {report("b", "still going"), report("gone", "x"), report("c", "Stall nudge: echoed")}));
  EXPECT_EQ(read_file(file()), before) << "busy, unknown and our own nudge are not words";

  run(note_remote_said("m1",
                       {report("a", "first"), report("c", "Stall nudge"), report("a", "second")}));
  EXPECT_EQ(saved()["m1"]["said"], (Json{{"a", "second"}, {"c", "Stall nudge"}}))
      << "the later report of a task wins; a text shorter than the prefix is words";
  EXPECT_EQ(reloaded()["m1"].said.at("a"), "second");
  // Words belong to a machine, not just to a task id: the same id reported by "m2", which has no
  // facts, neither changes the words under "m1" nor creates an entry.
  run(note_remote_said("m2", {report("a", "elsewhere")}));
  EXPECT_EQ(saved()["m1"]["said"]["a"], "second");
  EXPECT_FALSE(saved().contains("m2"));
}

TEST_F(StallTrackerTest, OfflineIsMarkedOnceAndWakesTheScan) {
  run(mark_remote_offline("m1"));
  EXPECT_FALSE(std::filesystem::exists(file())) << "no entry, nothing written";
  run(store_remote_facts("m1", "Box", std::vector<Json>{fact("a")}));
  // This wait also uses up the wake-up from the new facts, so the one awaited after the machine
  // goes offline has to come from the offline mark.
  EXPECT_TRUE(run(wait_stall_wake(std::chrono::seconds(10)))) << "new facts wake the scan";
  run(mark_remote_offline("m1"));
  EXPECT_TRUE(saved()["m1"]["machine"]["offline"]);
  EXPECT_TRUE(run(wait_stall_wake(std::chrono::seconds(10))));
  // Removing the file shows that marking the machine a second time does not write again.
  std::filesystem::remove(file());
  run(mark_remote_offline("m1"));
  EXPECT_FALSE(std::filesystem::exists(file())) << "already offline";
  EXPECT_FALSE(run(wait_stall_wake(std::chrono::milliseconds(0))));
  run(store_remote_facts("m1", "Box", std::vector<Json>{fact("a")}));
  EXPECT_FALSE(saved()["m1"]["machine"]["offline"]) << "a new report is online again";
}

TEST_F(StallTrackerTest, ReportsOfManyMachinesAtOnceAllReachTheFile) {
  // Each machine reports, goes offline and reports again, all interleaved
  // on the runtime's threads; every write holds the whole map.
  constexpr int kMachines = 16;
  std::vector<std::thread> reporters;
  for (int i = 0; i < kMachines; ++i) {
    // The index is captured by value because the loop variable moves on while the threads run.
    // Each thread speaks for one machine, and run() finishes a step before the next begins, so the
    // order within a machine is fixed and only the machines interleave.
    reporters.emplace_back([i] {
      const std::string id = "m" + std::to_string(i);
      for (int round = 0; round < 3; ++round) {
        run(store_remote_facts(id, "Box " + std::to_string(i),
                               std::vector<Json>{fact("s" + std::to_string(i))}));
        run(mark_remote_offline(id));
        (void)run(cached_remote_session("s" + std::to_string(i)));
      }
      // The last step of each thread is a report, so every machine has to end up online.
      run(store_remote_facts(id, "Box " + std::to_string(i),
                             std::vector<Json>{fact("s" + std::to_string(i))}));
    });
  }
  for (auto& t : reporters) t.join();
  // Read only after all threads have joined. Had an older copy of the map been written over a
  // newer one, a machine would be missing here or still be marked offline.
  const Json file_now = saved();
  ASSERT_EQ(file_now.size(), static_cast<size_t>(kMachines));
  for (int i = 0; i < kMachines; ++i) {
    const Json& entry = file_now["m" + std::to_string(i)];
    EXPECT_EQ(entry["machine"]["offline"], false);
    EXPECT_EQ(entry["facts"][0]["item"]["sessionId"], "s" + std::to_string(i));
  }
  EXPECT_EQ(reloaded().size(), static_cast<size_t>(kMachines));
}

}  // namespace
}  // namespace nolm::stalls
