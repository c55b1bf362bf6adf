// Finding, carrying over and creating the data directory.

#include "store/data_dir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "runtime/runtime.h"
#include "support/temp_dir.h"

namespace nolm::store {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Resolves the data directory from NOLM_HOME or HOME and looks at what is left on disk: the path
// taken, its permission bits and whether the legacy folder was renamed. A resolved path is
// remembered by the process, so the fixture clears it before and after each test, and the
// environment is set before the first resolution. mode_of answers 0 when stat fails, which matches
// none of the expected modes.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class DataDir : public ::testing::Test {
 protected:
  void SetUp() override { forget_data_dir_for_tests(); }
  void TearDown() override { forget_data_dir_for_tests(); }
  Result<fs::path> resolve() { return runtime::block_on(resolve_data_dir()); }
  TempDir home;
};

TEST_F(DataDir, NolmHomeIsTakenAsItStandsAndCreatedPrivate) {
  fs::path dir = home / "data dir";
  ScopedEnv env("NOLM_HOME", dir.c_str());
  fs::create_directories(home / ".tamberlo");
  auto r = resolve();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, dir);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_TRUE(fs::exists(home / ".tamberlo"));  // the legacy folder is not looked at
}

TEST_F(DataDir, BlankNolmHomeIsAPathButEmptyIsUnset) {
  {
    ScopedEnv env("NOLM_HOME", "");
    ScopedEnv h("HOME", home.path().c_str());
    EXPECT_EQ(nolm_home_env(), std::nullopt);
    auto r = resolve();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, home / ".nolm");
    EXPECT_EQ(mode_of(home / ".nolm"), 0700u);
  }
  // Blanks are not trimmed, so this counts as a set value, unlike the empty string above.
  ScopedEnv env("NOLM_HOME", "  ");
  EXPECT_EQ(nolm_home_env(), "  ");
}

TEST_F(DataDir, LegacyFolderIsRenamedOnlyWhenTheNewOneIsMissing) {
  ScopedEnv unset("NOLM_HOME", nullptr);
  ScopedEnv h("HOME", home.path().c_str());
  fs::create_directories(home / ".tamberlo" / "sessions");
  testing::write_file(home / ".tamberlo" / "settings.json", "{}");
  auto r = resolve();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, home / ".nolm");
  EXPECT_FALSE(fs::exists(home / ".tamberlo"));
  EXPECT_TRUE(fs::exists(home / ".nolm" / "sessions"));
  EXPECT_EQ(testing::read_file(home / ".nolm" / "settings.json"), "{}");

  // With both present the new one is used and the legacy one stays.
  forget_data_dir_for_tests();
  // The first resolution renamed the legacy folder away, so it is made again. Without the forget
  // call before it, the remembered path would be answered and the case with both folders never
  // reached.
  fs::create_directories(home / ".tamberlo");
  ASSERT_TRUE(resolve());
  EXPECT_TRUE(fs::exists(home / ".tamberlo"));
}

TEST_F(DataDir, PlainFileInTheWayFailsAndIsNotCached) {
  ScopedEnv unset("NOLM_HOME", nullptr);
  ScopedEnv h("HOME", home.path().c_str());
  testing::write_file(home / ".nolm", "x");
  fs::create_directories(home / ".tamberlo");
  auto r = resolve();
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::exists(home / ".tamberlo"));
  fs::remove(home / ".nolm");
  // Nothing is forgotten between the two calls, so this one succeeds only if the failure was not
  // remembered.
  auto again = resolve();
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(fs::exists(home / ".tamberlo"));  // the next call tried the rename again
}

TEST_F(DataDir, ConcurrentFirstCallersShareOneResolution) {
  ScopedEnv unset("NOLM_HOME", nullptr);
  ScopedEnv h("HOME", home.path().c_str());
  fs::create_directories(home / ".tamberlo");
  testing::write_file(home / ".tamberlo" / "marker", "m");
  // All slots exist before a thread starts, so each thread writes its own element through a
  // reference that stays valid, and the results are read only after the joins.
  std::vector<Result<fs::path>> results(16);
  std::vector<std::thread> callers;
  for (auto& slot : results) {
    callers.emplace_back([&slot] { slot = runtime::block_on(resolve_data_dir()); });
  }
  for (auto& t : callers) t.join();
  for (auto& r : results) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, home / ".nolm");
  }
  // The marker shows that the legacy folder itself was moved; a caller that raced ahead and made
  // an empty new folder would have left it behind.
  EXPECT_EQ(testing::read_file(home / ".nolm" / "marker"), "m");
}

TEST_F(DataDir, SubfoldersAndSessionPaths) {
  ScopedEnv env("NOLM_HOME", (home / "d").c_str());
  auto p = runtime::block_on(pi_session_path("abc"));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, home / "d" / "pi-sessions" / "abc.jsonl");
  EXPECT_TRUE(fs::is_directory(home / "d" / "pi-sessions"));
  // A colon and a backslash are refused too, although Linux allows both in a file name.
  for (const char* bad : {"../x", "a/b", "", "..", "a:b", "a\\b"}) {
    EXPECT_FALSE(runtime::block_on(pi_session_path(bad))) << bad;
  }
  // Any other one file-name component is a session id, inserted as given.
  for (const std::string good : {".hidden", "a b", "-x", "--help"}) {
    auto path = runtime::block_on(pi_session_path(good));
    ASSERT_TRUE(path) << good;
    EXPECT_EQ(*path, home / "d" / "pi-sessions" / (good + ".jsonl"));
  }
  testing::write_file(home / "d" / "blocked", "x");
  auto sub = runtime::block_on(data_subdir("blocked/inner"));
  ASSERT_FALSE(sub);
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this text; the reason after it is left open.
  EXPECT_EQ(
      sub.error().text.rfind("could not create " + (home / "d" / "blocked" / "inner").string(), 0),
      0u)
      << sub.error();
}

TEST_F(DataDir, BrowserDirFollowsTheSynchronousRule) {
  {
    ScopedEnv env("NOLM_HOME", "/srv/n");
    EXPECT_EQ(browser_dir(), fs::path("/srv/n/browser"));
  }
  ScopedEnv unset("NOLM_HOME", "");
  ScopedEnv h("HOME", home.path().c_str());
  EXPECT_EQ(browser_dir(), home / ".nolm" / "browser");
  // The path is only computed: asking for it creates no folder.
  EXPECT_FALSE(fs::exists(home / ".nolm"));
}

}  // namespace
}  // namespace nolm::store
