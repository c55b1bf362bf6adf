// Profile folders: a stale "SingletonLock" cleared only when it is not this
// host's live Chromium's, the sweep of folders of sessions gone, and the
// Chromiums an earlier server left running.

#include <unistd.h>

#include <gtest/gtest.h>

#include "browser_folders/session_folders.h"
#include "headless/launch.h"
#include "headless/profiles.h"
#include "headless_fixture.h"
#include "runtime/child_process.h"

namespace nolm::headless {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::string host_name() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

class ProfilesTest : public HeadlessTest {
 protected:
  fs::path profile(const std::string& name) {
    auto folder = home / "browser" / name;
    fs::create_directories(folder);
    return folder;
  }
};

TEST_F(ProfilesTest, AStaleLockIsClearedOnlyWhenItsOwnerIsGone) {
  struct Case {
    std::string target;
    bool cleared;
  };
  std::string self = std::to_string(::getpid());
  for (const Case& c : std::vector<Case>{
           {host_name() + "-123", false},  // this host: left alone
           {host_name() + "-x", false},
           {"elsewhere-notanumber", true},  // another host
           {"elsewhere-2147483000", true},  // a pid not running
           {"elsewhere-0", true},
           {"elsewhere-99999999999", true},  // beyond 32 bits
           {"elsewhere-" + self, false},     // a live process named like us
           {"elsewhere-+" + self, false},
           {"elsewhere-00000000000" + self, false},  // leading zeros: the same number
           {"nodash", false},
       }) {
    auto folder = profile(new_session_id());
    fs::create_symlink(c.target, folder / "SingletonLock");
    fs::create_symlink("socket", folder / "SingletonSocket");
    nolm::testing::write_file(folder / "SingletonCookie", "c");
    ::testing::internal::CaptureStderr();
    clear_stale_profile_lock(folder);
    std::string err = ::testing::internal::GetCapturedStderr();
    std::error_code ec;
    EXPECT_EQ(!fs::is_symlink(folder / "SingletonLock", ec), c.cleared) << c.target;
    EXPECT_EQ(!fs::exists(folder / "SingletonCookie"), c.cleared) << c.target;
    auto host = c.target.substr(0, c.target.rfind('-'));
    std::string line =
        "[browser] clearing " + host + "'s profile lock in " + folder.string() + "\n";
    EXPECT_EQ(err, c.cleared ? line : "") << c.target;
  }
  clear_stale_profile_lock(profile(new_session_id()));  // no lock: nothing
}

TEST_F(ProfilesTest, TheSweepDiscardsFoldersOfSessionsGone) {
  auto live = new_session_id();
  auto gone = new_session_id();
  // A UUID in its other forms is a session's folder too.
  std::string bare = new_session_id();
  std::erase(bare, '-');
  const std::string braced = "{" + new_session_id() + "}";
  const std::string urn = "urn:uuid:" + new_session_id();
  for (auto& name : {live, gone, bare, braced, urn, std::string("recordings"), std::string("shots"),
                     std::string(".discarded-old-x")})
    nolm::testing::write_file(profile(name) / "Preferences", "{}");
  sweep_browser_folder({live});
  EXPECT_TRUE(fs::exists(home / "browser" / live / "Preferences"));
  EXPECT_TRUE(fs::exists(home / "browser" / "recordings"));
  EXPECT_TRUE(fs::exists(home / "browser" / "shots"));
  for (const auto& name : {gone, bare, braced, urn})
    EXPECT_FALSE(fs::exists(home / "browser" / name)) << name;
  // Deleted in the background.
  EXPECT_TRUE(eventually([&] {
    for (const auto& entry : fs::directory_iterator(home / "browser"))
      if (entry.path().filename().string().starts_with(".discarded-")) return false;
    return true;
  }));
}

// A discard renames what the session's id names, and a rename that fails
// (nothing there) ends it; ids that are no UUID name nothing.
TEST_F(ProfilesTest, ADiscardTakesWhatTheIdNamesAndNothingElse) {
  const auto file_id = new_session_id();
  nolm::testing::write_file(home / "browser" / file_id, "left by hand");
  fs::create_directories(home / "browser" / "not-a-uuid");
  browser::discard_session_browser_folder(file_id);
  browser::discard_session_browser_folder(new_session_id());  // no folder: nothing
  browser::discard_session_browser_folder("not-a-uuid");
  EXPECT_FALSE(fs::exists(home / "browser" / file_id));
  EXPECT_TRUE(fs::exists(home / "browser" / "not-a-uuid"));
  EXPECT_TRUE(eventually([&] {
    for (const auto& entry : fs::directory_iterator(home / "browser"))
      if (entry.path().filename().string().starts_with(".discarded-")) return false;
    return true;
  }));
}

// Many folders left aside are removed one after another by one thread, not
// by a thread each.
TEST_F(ProfilesTest, ManyDiscardedFoldersAreRemovedByOneThread) {
  auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  constexpr int kFolders = 40;
  for (int i = 0; i < kFolders; ++i) {
    auto folder = profile(".discarded-many-" + std::to_string(i));
    // Enough in each that removing it takes a while.
    for (int f = 0; f < 200; ++f)
      nolm::testing::write_file(folder / ("f" + std::to_string(f)), "x");
  }
  const std::size_t before = threads();
  sweep_browser_folder({});
  std::size_t most = 0;
  auto left = [&] {
    most = std::max(most, threads());
    for (const auto& entry : fs::directory_iterator(home / "browser"))
      if (entry.path().filename().string().starts_with(".discarded-many-")) return true;
    return false;
  };
  EXPECT_TRUE(eventually([&] { return !left(); }, std::chrono::seconds(60)));
  EXPECT_LE(most, before + 1) << "threads at the sweep: " << before;
}

TEST_F(ProfilesTest, ChromiumsLeftByAnEarlierRunAreEnded) {
  auto left = new_session_id();
  auto spawn = [&](std::vector<std::string> args) {
    runtime::Command command;
    // The system's interpreter itself: a version manager's "python3" is a
    // shell script whose forked subshells carry the same command line, and
    // the scan would rightly end each of them.
    command.argv = {"/usr/bin/python3", "-c", "import time; time.sleep(120)"};
    for (auto& arg : args) command.argv.push_back(arg);
    command.env = runtime::Environment::current();
    command.die_with_parent = true;
    auto child = runtime::ChildProcess::spawn(runtime::Runtime::global().executor(), command);
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
  };
  auto orphan = spawn({"--user-data-dir=" + (home / "browser" / left).string()});
  auto helper = spawn({"--type=renderer", "--user-data-dir=" + (home / "browser" / left).string()});
  auto elsewhere = spawn({"--user-data-dir=" + (home / "other" / left).string()});
  // The scan reads command lines: wait until each child has exec'd into its own.
  for (const auto* child : {&orphan, &helper, &elsewhere}) {
    const auto cmdline = "/proc/" + std::to_string(child->pid()) + "/cmdline";
    nolm::testing::eventually(
        [&] {
          return nolm::testing::read_file(cmdline).find("--user-data-dir=") != std::string::npos;
        },
        std::chrono::seconds(10));
  }
  ::testing::internal::CaptureStderr();
  end_orphan_chromiums();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[headless] ended a Chromium left by an earlier run for " + left + "\n");
  auto status = run(orphan.wait());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, 9);
  EXPECT_FALSE(helper.try_wait()->has_value());
  EXPECT_FALSE(elsewhere.try_wait()->has_value());
}

}  // namespace
}  // namespace nolm::headless
