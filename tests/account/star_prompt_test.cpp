// The star prompt over the project's fake gh: when it asks, what it keeps in
// "star-prompt.json", the star itself, and gh that is slow or fails.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <sstream>

#include "account/star_prompt.h"
#include "analytics/feature_usage.h"
#include "harness/binpath.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/no_agents.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace nolm::account {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;

// Runs the star prompt against a fake `gh` and checks its answers, the state file and the log of
// the calls made. The fixture puts the fake first on `PATH` and hands it a log and a marker file
// that stands for the star. Noting a merge updates the counts and may ask `gh` about the star,
// while starring sets it through `gh`; both record the outcome in the same state file. The place
// of `gh` and the data directory are remembered by the process, so a test that changes either
// variable must forget them too.
template <class T>
T run_star(asio::awaitable<T> task) {
  return runtime::Runtime::global().block_on(std::move(task));
}

// A file that is not there reads as empty, so a state that was never written shows up as a failed
// comparison.
std::string star_slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counts newlines. The fake logs one line for each call, so on its log this is the number of
// calls, and 0 if the log does not exist.
size_t line_count(const fs::path& path) {
  std::string text = star_slurp(path);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class StarPrompt : public ::testing::Test {
 protected:
  // Makes the home folder but not the data folder, which the first save has to create. Both
  // lookups are forgotten here so that they follow this test's variables.
  StarPrompt() {
    fs::create_directories(scratch_ / "user");
    store::forget_data_dir_for_tests();
    harness::forget_gh();
  }
  ~StarPrompt() override {
    store::forget_data_dir_for_tests();
    harness::forget_gh();
  }
  fs::path state_file() const { return scratch_ / "data" / "star-prompt.json"; }

  TempDir scratch_;
  ScopedEnv data_{"NOLM_HOME", (scratch_ / "data").c_str()};
  ScopedEnv home_{"HOME", (scratch_ / "user").c_str()};
  // Reads the real `PATH` before `path_env_` below replaces it, so the two must stay in this
  // order. The fake's folder comes first and wins, while the other tools are still found.
  std::string path_ =
      (std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_gh:") + std::getenv("PATH");
  ScopedEnv path_env_{"PATH", path_.c_str()};
  ScopedEnv log_{"FAKE_GH_LOG", (scratch_ / "gh.log").c_str()};
  ScopedEnv starred_{"FAKE_GH_STARRED", (scratch_ / "starred").c_str()};
};

TEST_F(StarPrompt, AsksOnTheFirstAndTenthMergeOnlyAndChecksGhOnlyThen) {
  std::vector<bool> answers;
  for (int merge = 1; merge <= 12; ++merge) {
    answers.push_back(run_star(note_merge_for_star()));
    if (merge == 1) {
      EXPECT_EQ(star_slurp(state_file()), R"({"merges":1,"asked":1,"starred":false})");
      EXPECT_EQ(star_slurp(scratch_ / "gh.log"), "api --hostname github.com -X GET user/starred/" +
                                                     std::string(star_repository()) + "\n");
    }
    if (merge == 9) {
      EXPECT_EQ(line_count(scratch_ / "gh.log"), 1u) << "merges 2 to 9 ask no gh";
    }
  }
  std::vector<bool> expected(12, false);
  // The indexes count from 0, so these are merges 1 and 10.
  expected[0] = expected[9] = true;
  EXPECT_EQ(answers, expected);
  // One call each for merges 1 and 10; merges 11 and 12 are counted but make no further call.
  EXPECT_EQ(line_count(scratch_ / "gh.log"), 2u);
  EXPECT_EQ(star_slurp(state_file()), R"({"merges":12,"asked":2,"starred":false})");
}

TEST_F(StarPrompt, AStarFoundByTheCheckEndsThePrompts) {
  { std::ofstream(scratch_ / "starred"); }
  // The first merge does ask `gh`, but finding the star it answers no, leaves `asked` at 0 and
  // records `starred`.
  EXPECT_FALSE(run_star(note_merge_for_star()));
  EXPECT_EQ(star_slurp(state_file()), R"({"merges":1,"asked":0,"starred":true})");
  // These bring the count to 11, past the tenth merge where a prompt would otherwise be due, and
  // the log must still hold one call.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(run_star(note_merge_for_star()));
  EXPECT_EQ(line_count(scratch_ / "gh.log"), 1u);
}

TEST_F(StarPrompt, StarringSetsStarredAndRecordsItAFailedStarChangesNothing) {
  {
    ScopedEnv fail("FAKE_GH_FAIL", "HTTP 401: Bad credentials");
    auto refused = run_star(star_nolm());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "HTTP 401: Bad credentials");
    // A refused star writes no state at all, not even one with the starting values.
    EXPECT_FALSE(fs::exists(state_file()));
  }
  analytics::UsageCapture usage;
  ASSERT_TRUE(run_star(star_nolm()));
  EXPECT_TRUE(fs::exists(scratch_ / "starred"));
  EXPECT_EQ(star_slurp(state_file()), R"({"merges":0,"asked":0,"starred":true})");
  // Only the matching event is counted, so other usage events would not disturb the test.
  size_t starred = 0;
  for (const auto& e : usage.events())
    starred += e.name == "feature_used" && e.properties == R"({"feature":"github_starred"})";
  EXPECT_EQ(starred, 1u);
  // This is the first merge, which would normally prompt; the star recorded above prevents it.
  EXPECT_FALSE(run_star(note_merge_for_star()));
}

TEST_F(StarPrompt, UnreadableOrFullStatesAreReadAsTheyMustBe) {
  // The cases write the state file directly, before the code under test has had a chance to make
  // the folder.
  fs::create_directories(scratch_ / "data");
  // Two rows show how the prompt is chosen. With `asked` missing, and so 0, merge 6 prompts, so
  // the first prompt is not tied to merge 1; with `asked` at 1, merge 10 prompts. The count
  // 4294967295 is the largest unsigned 32-bit number and stays there instead of wrapping to 0.
  struct Case {
    const char* what;
    std::string before;
    bool asks;
    std::string after;
  } cases[] = {
      {"corrupt: the start", "{\"merges\": 3,", true, R"({"merges":1,"asked":1,"starred":false})"},
      {"not UTF-8: the start", "\xff\xfe", true, R"({"merges":1,"asked":1,"starred":false})"},
      {"the top count stays", R"({"merges":4294967295,"asked":2,"starred":false})", false,
       R"({"merges":4294967295,"asked":2,"starred":false})"},
      {"asked once, merge nine becomes ten", R"({"merges":9,"asked":1,"starred":false})", true,
       R"({"merges":10,"asked":2,"starred":false})"},
      {"missing keys take their defaults", R"({"merges":5})", true,
       R"({"merges":6,"asked":1,"starred":false})"},
      {"not an object: the start", "[1,2]", true, R"({"merges":1,"asked":1,"starred":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    { std::ofstream(state_file(), std::ios::binary) << c.before; }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_star(note_merge_for_star()), c.asks);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "an odd file is read silently";
    EXPECT_EQ(star_slurp(state_file()), c.after);
  }
}

// No data directory: the prompt still asks, reads the start and saves
// nothing, without a word.
TEST_F(StarPrompt, WithoutADataDirectoryNothingIsSavedOrLogged) {
  { std::ofstream(scratch_ / "a-file") << "x"; }
  // The parent of this path is an ordinary file, so the directory cannot be created whatever
  // rights the test runs with.
  ScopedEnv no_data("NOLM_HOME", (scratch_ / "a-file" / "data").c_str());
  // Without this the store could go on using a directory it had found before the variable changed.
  store::forget_data_dir_for_tests();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(run_star(note_merge_for_star()));
  EXPECT_TRUE(run_star(note_merge_for_star())) << "each merge is the first again";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Looks in the fixture's usual place, to see that the state was not saved there instead.
  EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(StarPrompt, WithoutGhTheFirstAndTenthMergeAskAndStarringSaysGhIsMissing) {
  // Nor a gh of this machine's where the lookup also looks.
  nolm::testing::NoAgentsInstalled none;
  // Nothing creates this folder, so no program can be found through `PATH`.
  ScopedEnv no_gh("PATH", (scratch_ / "empty").c_str());
  harness::forget_gh();
  std::vector<bool> answers;
  for (int merge = 1; merge <= 11; ++merge) answers.push_back(run_star(note_merge_for_star()));
  std::vector<bool> expected(11, false);
  // A missing `gh` counts as no star found, so the prompts come at the same merges as with a
  // working one.
  expected[0] = expected[9] = true;
  EXPECT_EQ(answers, expected);
  const std::string before = star_slurp(state_file());
  auto refused = run_star(star_nolm());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "GitHub CLI (gh) not found.");
  // A star that could not be set must leave the counts of the eleven merges as they were.
  EXPECT_EQ(star_slurp(state_file()), before);
  harness::forget_gh();
}

TEST_F(StarPrompt, GhThatGivesNoAnswerIsCutAtTheLimitAndCountsAsNotStarred) {
  ScopedEnv hang("FAKE_GH_HANG", (scratch_ / "gh.pid").c_str());
  // 300 ms stands in for the 10 s limit; the fake sleeps for 600 s.
  auto started = std::chrono::steady_clock::now();
  // Calls the request itself, since it takes the limit as an argument.
  auto got = run_star(star_repo("GET", 300ms));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "gh timed out");
  // The bound is generous for a slow machine but far below the 600 seconds of sleep, so it still
  // proves that the call was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

TEST_F(StarPrompt, MergesAtOnceAreEachCounted) {
  // Eight merges from eight tasks: the lock keeps every read-modify-write whole.
  std::vector<std::future<bool>> merges;
  for (int i = 0; i < 8; ++i)
    merges.push_back(asio::co_spawn(runtime::Runtime::global().executor(), note_merge_for_star(),
                                    asio::use_future));
  int asked = 0;
  // `get` waits for its task, so all eight merges are over before the state file is read.
  for (auto& m : merges) asked += m.get();
  // Whichever task comes first gets the prompt, and eight merges do not reach the tenth. A lost
  // update would show as a second prompt or a count below 8.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(star_slurp(state_file()), R"({"merges":8,"asked":1,"starred":false})");
}

}  // namespace
}  // namespace nolm::account
