// "drafts.json": saving in place or at the end, taken ids, the typed
// reading, a file that does not read, and two processes saving at once.

#include "drafts/drafts.h"

#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

// Handed to posix_spawn in the last test, so the children start with the variables the test has
// set: NOLM_HOME, the rounds and the tag.
extern char** environ;

namespace nolm::drafts {
namespace {

using nlohmann::json;
using testing::read_file;
using testing::run;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// A draft with ten of the record's eleven keys; "base" is left out, which a typed reading takes as
// no value. The prompt is made from the id, so "fix a" shows later whose draft came back.
json full_draft(const std::string& id) {
  return json{{"id", id},
              {"prompt", "fix " + id},
              {"projectPath", "/p"},
              {"harness", "codex"},
              {"model", "m"},
              {"effort", "high"},
              {"permissionMode", "plan"},
              {"fast", false},
              {"useWorktree", true},
              {"created", "2026-12-19T10:00:00.000Z"}};
}

// Gives each test its own data folder. The remembered folder and the ids taken out live in the
// process and not in the file, so they are forgotten on both sides of a test; otherwise an id
// taken in one test would make a save in the next one do nothing.
class Drafts : public ::testing::Test {
 protected:
  // The variable is set in the initialiser list, before the body forgets the old folder, so the
  // next lookup already finds the new one.
  Drafts() : env_("NOLM_HOME", home.path().c_str()) {
    store::forget_data_dir_for_tests();
    forget_taken_ids_for_tests();
  }
  ~Drafts() override {
    store::forget_data_dir_for_tests();
    forget_taken_ids_for_tests();
  }
  fs::path file() const { return home / "drafts.json"; }
  // Reads the stored list as it is, so a draft marked as starting is counted too. Use it only
  // where every element is an object with a string id or none: value() throws on an element such
  // as 42. A failed read is reported and answers an empty list.
  std::vector<std::string> ids() {
    auto drafts = run(read_drafts());
    EXPECT_TRUE(drafts) << drafts.error();
    std::vector<std::string> out;
    if (drafts)
      for (const json& d : *drafts) out.push_back(d.value("id", "?"));
    return out;
  }

  // Must stay above env_, which is built from this folder's path; members are built in the order
  // they are declared, whatever the initialiser list says.
  TempDir home;
  ScopedEnv env_;
};

TEST_F(Drafts, SavesReplaceInPlaceOrAppendWithKeysSortedAndUnknownKeysKept) {
  // With nothing saved yet the read answers an empty list, not an error.
  auto empty = run(read_drafts());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  json b = full_draft("b");
  // A key the record does not know, with an object inside, to see that it is kept and that sorting
  // reaches the inner keys as well.
  b["zeta"] = {{"y", 1}, {"x", 2}};
  ASSERT_TRUE(run(save_draft(b)));
  ASSERT_TRUE(run(save_draft(full_draft("a"))));
  ASSERT_TRUE(run(save_draft(full_draft("c"))));
  json a2 = full_draft("a");
  a2["prompt"] = "again";
  // The second save of "a" must land on the first one's place: b, a, c stays b, a, c, with the
  // list neither sorted nor grown.
  ASSERT_TRUE(run(save_draft(a2)));
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "a", "c"}));
  // "created" comes first although "base" would sort before it: a save writes the keys it was
  // given and adds no null for an absent one.
  std::string text = read_file(file());
  EXPECT_TRUE(text.starts_with(R"([{"created":"2026-12-19T10:00:00.000Z","effort":"high",)"))
      << text;
  // The second closing brace ends the draft itself, so "zeta" is its last key, after
  // "useWorktree".
  EXPECT_NE(text.find(R"("zeta":{"x":2,"y":1}})"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto typed = run(load_drafts());
  ASSERT_TRUE(typed);
  ASSERT_EQ(typed->size(), 3u);
  EXPECT_EQ((*typed)[1].prompt, "again");
  EXPECT_EQ((*typed)[0].id, "b");
}

TEST_F(Drafts, ADraftNeedsAStringId) {
  // No id, an id that is a number, and three values that are no objects at all; the same answer is
  // due for all five.
  for (const json& draft :
       {json{{"prompt", "p"}}, json{{"id", 7}}, json("d"), json::array(), json(nullptr)}) {
    auto saved = run(save_draft(draft));
    ASSERT_FALSE(saved) << draft;
    EXPECT_EQ(saved.error(), "a draft needs an id");
  }
  // The refusal comes before any write, so not even an empty list is left behind.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Drafts, ATakenIdIsNotSavedAgainUntilItIsRestored) {
  ASSERT_TRUE(run(save_draft(full_draft("a"))));
  ASSERT_TRUE(run(save_draft(full_draft("b"))));
  auto taken = run(take_draft("a"));
  // Two layers: the result says whether the file could be read and written, the optional inside it
  // whether the draft was there.
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((**taken)["prompt"], "fix a");
  EXPECT_EQ(ids(), std::vector<std::string>{"b"});
  // Saved "successfully", yet not back.
  EXPECT_TRUE(run(save_draft(full_draft("a"))));
  EXPECT_EQ(ids(), std::vector<std::string>{"b"});
  // Only a restore lifts the block on a taken id. The draft's old place went with the take, so it
  // comes back at the end: b, a.
  ASSERT_TRUE(run(restore_draft(**taken)));
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "a"}));

  // Deleting what is not there answers success and leaves the file alone.
  std::string before = json::parse(read_file(file())).dump(2);
  // The same list, now indented. The store writes on one line, so any rewrite, even of equal
  // content, would change these bytes.
  write_file(file(), before);
  EXPECT_TRUE(run(delete_draft("nobody")));
  auto none = run(take_draft("nobody"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(read_file(file()), before);
  // A delete blocks its id just as a take does: the save after it answers success and "b" stays
  // away.
  ASSERT_TRUE(run(delete_draft("b")));
  EXPECT_TRUE(run(save_draft(full_draft("b"))));
  EXPECT_EQ(ids(), std::vector<std::string>{"a"});
}

// A draft being started stays in the file with its session's id until the
// start finishes, and meanwhile is as good as taken out.
TEST_F(Drafts, ADraftBeingStartedStaysMarkedAndIsSeenByNothingButItsStart) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(run(save_draft(full_draft(id))));
  // Unlike a take, the mark leaves the draft in the file, in its place, and puts the session's id
  // beside its own keys.
  auto marked = run(mark_draft_starting("a", "s-a"));
  ASSERT_TRUE(marked && *marked);
  EXPECT_EQ(**marked, full_draft("a"));  // answered as it was
  auto raw = run(read_drafts()).value();
  EXPECT_EQ(raw[0]["startingSession"], "s-a");
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c"}));

  // Listings, lookups, takes, saves and a second start pass it by.
  EXPECT_EQ(run(listed_drafts()).value(), (std::vector<json>{full_draft("b"), full_draft("c")}));
  EXPECT_EQ(run(load_drafts()).value().size(), 2u);
  EXPECT_FALSE(run(take_draft("a")).value());
  EXPECT_FALSE(run(mark_draft_starting("a", "s-other")).value());
  // The save answers success but must not replace the stored value, or the mark would be lost and
  // the draft listed again in the middle of its start.
  ASSERT_TRUE(run(save_draft(full_draft("a"))));
  EXPECT_EQ(run(read_drafts()).value()[0]["startingSession"], "s-a");

  // A start that finishes removes it; one that fails puts it back in place.
  ASSERT_TRUE(run(finish_draft_start("s-a")));
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "c"}));
  // Finishing a start whose draft is already gone succeeds, so the call may be repeated.
  ASSERT_TRUE(run(finish_draft_start("s-a")));
  auto b = run(mark_draft_starting("b", "s-b")).value();
  // The draft is still in the file here, so the restore clears the mark where it stands: b, c. A
  // draft that was taken out goes to the end instead.
  ASSERT_TRUE(run(restore_draft(*b)));
  EXPECT_EQ(run(read_drafts()).value(), (std::vector<json>{full_draft("b"), full_draft("c")}));

  // The mark is a key of the stored value only: the typed record reads past
  // it and a draft the program builds has none.
  json with_mark = full_draft("m");
  with_mark["startingSession"] = "s-m";
  EXPECT_EQ(read_stored_draft(with_mark).value(), read_stored_draft(full_draft("m")).value());
  EXPECT_FALSE(draft_value(read_stored_draft(full_draft("m")).value()).contains("startingSession"));
}

// Marks a crash left: a draft whose session holds its prompt goes, every
// other one is listed again as it was saved, in its place.
TEST_F(Drafts, TheStartSettlesTheMarksAnEarlierRunLeft) {
  json started = full_draft("started");
  started["startingSession"] = "s-1";
  json cut = full_draft("cut");
  cut["startingSession"] = "s-2";
  json odd = full_draft("odd");
  odd["startingSession"] = 7;  // not a mark: left as it is
  write_file(file(), json::array({started, full_draft("kept"), cut, odd}).dump());
  std::vector<std::string> asked;
  // Answers true for s-1 only and notes each session it is asked about. The coroutine reaches its
  // captures through the closure, so the check has to outlive the run.
  StartedCheck check = [&asked](std::string session) -> asio::awaitable<bool> {
    asked.push_back(session);
    co_return session == "s-1";
  };
  ASSERT_TRUE(run(settle_starting_drafts(check)));
  EXPECT_EQ(asked, (std::vector<std::string>{"s-1", "s-2"}));
  // "started" goes because its session holds the prompt, "cut" loses its mark and keeps its place,
  // and "odd" keeps the 7, which was never asked about.
  EXPECT_EQ(run(read_drafts()).value(),
            (std::vector<json>{full_draft("kept"), full_draft("cut"), odd}));

  // Nothing marked, nothing asked and nothing written.
  const std::string before = read_file(file());
  asked.clear();
  ASSERT_TRUE(run(settle_starting_drafts(check)));
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(Drafts, ElementsThatAreNotDraftsStayListedButAreNotTyped) {
  json no_created = full_draft("x");
  no_created.erase("created");
  json no_fast = full_draft("y");
  no_fast.erase("fast");
  json bad_mode = full_draft("z");
  bad_mode["permissionMode"] = "whatever";
  // Six elements of which one is a whole draft: the others lack "created", are a number, lack
  // "fast", have an unknown mode, or have nothing but a numeric id.
  write_file(file(), "[" + no_created.dump() + ",42," + no_fast.dump() + "," + bad_mode.dump() +
                         "," + full_draft("ok").dump() + R"(,{"id":1}])");
  auto listed = run(read_drafts());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 6u);
  auto typed = run(load_drafts());
  ASSERT_TRUE(typed);
  // An element that does not read as a draft is passed over and does not fail the load.
  ASSERT_EQ(typed->size(), 1u);
  EXPECT_EQ((*typed)[0].id, "ok");
  // A save rewrites the others untouched.
  ASSERT_TRUE(run(save_draft(full_draft("new"))));
  auto after = run(read_drafts());
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 7u);
  EXPECT_EQ((*after)[1], json(42));
  EXPECT_EQ((*after)[5], (json{{"id", 1}}));
}

TEST(StoredDrafts, TypedReading) {
  json unknown_model = full_draft("a");
  // This word stands for no model: the typed record has an empty text in its place.
  unknown_model["model"] = "unknown";
  auto read = read_stored_draft(unknown_model);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->model, "");
  EXPECT_EQ(read->effort, records::Effort::High);
  EXPECT_EQ(read->permission_mode, records::ApprovalPolicy::Plan);
  EXPECT_EQ(read->base, std::nullopt);

  json nulls = full_draft("a");
  // Null reads as no value for the effort and the base, and a key that is not known is passed
  // over.
  nulls["effort"] = nullptr;
  nulls["base"] = nullptr;
  nulls["extra"] = true;
  read = read_stored_draft(nulls);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->effort, std::nullopt);

  // The record also reads from an array, by position. The nulls and booleans only fit in this
  // order: effort sixth, then the mode, fast, worktree, base and the creation time last.
  json array = json::array({"a", "p", "/p", "pi", "m", nullptr, "auto", true, false, "main",
                            "2026-12-19T10:00:00.000Z"});
  read = read_stored_draft(array);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->base, "main");
  EXPECT_TRUE(read->fast);
  json short_array = array;
  // Ten values leave the creation time out. An array has no names to tell what is missing, so even
  // "base", which an object may omit, needs its place.
  short_array.erase(short_array.size() - 1);
  EXPECT_FALSE(read_stored_draft(short_array));
  // Eleven values, no more: the start's mark is no key of the record.
  json long_array = array;
  long_array.push_back("s1");
  EXPECT_FALSE(read_stored_draft(long_array));

  struct Bad {
    json value;
    std::string error;
  };
  json twice_missing = full_draft("a");
  twice_missing.erase("prompt");
  for (const Bad& b : std::vector<Bad>{
           {twice_missing, "missing field `prompt`"},
           {json("text"), "expected struct StoredDraft"},
           {[] {
              json d = full_draft("a");
              d["fast"] = "yes";
              return d;
            }(),
            "invalid type"},
       }) {
    auto r = read_stored_draft(b.value);
    ASSERT_FALSE(r) << b.value;
    EXPECT_NE(r.error().find(b.error), std::string::npos) << r.error();
  }

  // A draft the program builds is stored with all eleven keys.
  json built = draft_value(*read_stored_draft(full_draft("a")));
  // The ten keys of full_draft and "base", which is now written as null although the source had
  // none.
  EXPECT_EQ(built.size(), 11u);
  EXPECT_EQ(built["base"], json(nullptr));
  EXPECT_EQ(read_stored_draft(built).value(), read_stored_draft(full_draft("a")).value());
}

TEST_F(Drafts, AFileThatDoesNotReadIsNeverOverwritten) {
  // Two texts are broken JSON, and two are sound JSON that is no list; both kinds get the same
  // error.
  for (const std::string text : {"[{", "{}", "[1,", "\"drafts\""}) {
    write_file(file(), text);
    auto saved = run(save_draft(full_draft("a")));
    ASSERT_FALSE(saved) << text;
    EXPECT_TRUE(saved.error().starts_with("could not parse " + file().string())) << saved.error();
    // An error here, not the empty optional of a draft that is not found.
    EXPECT_FALSE(run(take_draft("a")));
    EXPECT_FALSE(run(read_drafts()));
    EXPECT_FALSE(run(load_drafts()));
    EXPECT_EQ(read_file(file()), text);
  }
}

// Saves "TAG-i" and then takes every third one, `rounds` times. Run in two
// processes by the test below.
TEST(DraftsChild, SaveAndTake) {
  // Without the variables the test skips, so a plain run of the whole binary does not fail here.
  // It has no fixture on purpose of the shared file: the fixture would set a new NOLM_HOME and the
  // two processes would no longer meet.
  const char* rounds = std::getenv("NOLM_TEST_ROUNDS");
  const char* tag = std::getenv("NOLM_TEST_TAG");
  if (!rounds || !tag) GTEST_SKIP() << "run by TwoProcesses";
  for (int i = 0; i < std::atoi(rounds); ++i) {
    std::string id = std::string(tag) + "-" + std::to_string(i);
    ASSERT_TRUE(runtime::block_on(save_draft(full_draft(id))));
    if (i % 3 == 0) {
      auto taken = runtime::block_on(take_draft(id));
      ASSERT_TRUE(taken && *taken) << id;
    }
  }
}

TEST_F(Drafts, TwoProcessesSavingAndTakingLoseNothing) {
  ScopedEnv rounds("NOLM_TEST_ROUNDS", "1000");
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=DraftsChild.SaveAndTake";
  std::vector<pid_t> children;
  for (const char* tag : {"a", "b"}) {
    // Lives for one turn of the loop; each child gets its tag when it is spawned, so the next
    // value does not reach it.
    ScopedEnv t("NOLM_TEST_TAG", tag);
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ), 0);
    children.push_back(pid);
  }
  // Both children are started before the first wait, so that they run side by side.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Of 0 to 999, 334 numbers divide by three and are taken, so 666 are left for each tag and 1332
  // in all. A save lost to the other process, or a taken draft written back, changes this set.
  std::set<std::string> expected;
  for (const char* tag : {"a", "b"})
    for (int i = 0; i < 1000; ++i)
      if (i % 3 != 0) expected.insert(std::string(tag) + "-" + std::to_string(i));
  std::vector<std::string> got = ids();
  // The set below hides duplicates and order. The order depends on how the processes interleave
  // and is left open, but duplicates must show, hence the count.
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
}

}  // namespace
}  // namespace nolm::drafts
