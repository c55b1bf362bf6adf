// "devaze.json": its reading rules, the overlay's layout, the kept copy of
// an unreadable file, the lock shared with another writer.
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <thread>

#include "prefs/prefs.h"
#include "shared/devaze_prefs.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace nolm::devaze {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

class DevazePrefsFile : public ::testing::Test {
 protected:
  DevazePrefsFile()
      : home_("HOME", (scratch_ / "home").c_str()),
        config_("XDG_CONFIG_HOME", (scratch_ / "config").c_str()) {}
  fs::path file() const { return scratch_ / "config" / "nolm" / "devaze.json"; }
  // The folder does not exist in a fresh scratch directory, so it is made before the text is
  // written.
  void put(std::string_view text) {
    fs::create_directories(file().parent_path());
    write_file(file(), text);
  }

  // Members are built in the order they are declared, and the two variables take their paths from
  // scratch_. It has to stay first.
  TempDir scratch_;
  ScopedEnv home_;
  ScopedEnv config_;
};

TEST_F(DevazePrefsFile, ReadsTable) {
  struct Case {
    const char* file;
    DevazePrefs expected;
  };
  using P = Placement;
  // A null file means that none exists. Members left out keep Top, Expanded and Control, as the
  // "option" row shows. Names are matched by exact case. A choice may also be an object with one
  // member whose value is null, but two members make it unfit. Broken JSON, trailing text or an
  // array in place of an object gives the defaults.
  const Case cases[] = {
      {nullptr, {}},
      {R"({"key": "option"})", {P::Top, Mode::Expanded, Key::Option}},
      {R"({"key": "Option"})", {}},
      {R"({"placement": "Bottom"})", {}},
      {R"({"placement": {"bottom": null}})", {P::Bottom, Mode::Expanded, Key::Control}},
      {R"({"placement": {"bottom": null, "top": null}})", {}},
      {R"({"placement": 1})", {}},
      {R"({"placement": null, "mode": true})", {}},
      {R"({"placement": "notch"})", {}},
      {R"({"placement": "bottom", "mode": "compact", "key": "command"})",
       {P::Bottom, Mode::Compact, Key::Command}},
      {R"(["placement", "bottom"])", {}},
      {R"({"placement": "bottom"} x)", {}},
      {R"({"placement": "bott)", {}},
  };
  for (const auto& c : cases) {
    // The error code keeps remove from throwing when there is nothing to remove, and without the
    // removal a row would read the file of the row before it.
    std::error_code ec;
    fs::remove(file(), ec);
    if (c.file) put(c.file);
    EXPECT_EQ(read_pref_word(), c.expected) << (c.file ? c.file : "no file");
  }
  EXPECT_EQ(read_key(*json::from_str<json::Value>(R"("Control")")).error(),
            "unknown variant `Control`, expected one of `control`, `option`, `command`");

  put(R"({"models": {"claude_code": "opus", "codex": 5}, "efforts": {"opus": "high"},
          "worktreeByProject": {"/p": false}, "drawHints": 3, "harness": 7})");
  // One value of the wrong type refuses the whole map: "codex" holds 5, so "opus" is not returned
  // either. "efforts" holds only texts and is read in full.
  EXPECT_FALSE(read_pref_texts("models"));
  EXPECT_EQ(read_pref_texts("efforts"), (std::map<std::string, std::string>{{"opus", "high"}}));
  EXPECT_EQ(read_pref_flags("worktreeByProject"), (std::map<std::string, bool>{{"/p", false}}));
  EXPECT_EQ(read_pref_count("drawHints"), 3u);
  EXPECT_FALSE(read_pref_text("harness"));
}

TEST_F(DevazePrefsFile, WhereTheFileIs) {
  EXPECT_EQ(devaze_prefs_path(), file());
  // A relative XDG_CONFIG_HOME is passed over just like an unset one, and the path then falls back
  // to ".config" under HOME.
  ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(devaze_prefs_path(), scratch_ / "home" / ".config" / "nolm" / "devaze.json");
  ScopedEnv unset("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(devaze_prefs_path(), scratch_ / "home" / ".config" / "nolm" / "devaze.json");
}

TEST_F(DevazePrefsFile, WritesKeepOrderAndLayout) {
  ASSERT_TRUE(write_devaze_pref("mode", json::Value::string("compact")));
  // The layout is two spaces of indentation and no newline at the end. The lock is a separate file
  // that stays behind after the write and holds no bytes.
  EXPECT_EQ(read_file(file()), "{\n  \"mode\": \"compact\"\n}");
  EXPECT_TRUE(fs::exists(file().parent_path() / "devaze.json.lock"));
  EXPECT_EQ(fs::file_size(file().parent_path() / "devaze.json.lock"), 0u);
  // The overlay writes the same value again: a new file in its place.
  const auto inode = [this] {
    // The inode number tells a replaced file from one written in place, which equal contents could
    // not show.
    struct stat st {};
    EXPECT_EQ(::stat(file().c_str(), &st), 0);
    return st.st_ino;
  };
  const auto first = inode();
  ASSERT_TRUE(write_devaze_pref("mode", json::Value::string("compact")));
  EXPECT_EQ(read_file(file()), "{\n  \"mode\": \"compact\"\n}");
  EXPECT_NE(inode(), first) << "the overlay rewrites an unchanged value";

  // "b" stands before "a" on purpose: this writer must keep the order it found and put a new
  // member last. Nested arrays are spread over lines as well.
  put(R"({"b": 1, "a": {"x": [1, 2]}})");
  ASSERT_TRUE(write_pref_text("c", "three"));
  EXPECT_EQ(read_file(file()),
            "{\n  \"b\": 1,\n  \"a\": {\n    \"x\": [\n      1,\n      2\n    ]\n  },\n  \"c\": "
            "\"three\"\n}");
  ASSERT_TRUE(write_pref_count("b", 2));  // replaced in its place
  // Twelve characters are just the opening brace, its newline and the whole line of "b", which
  // proves that the member kept its first place.
  EXPECT_EQ(read_file(file()).substr(0, 12), "{\n  \"b\": 2,\n");
  ASSERT_TRUE(write_placement_pref(true));
  EXPECT_EQ(read_pref_word().placement, Placement::Bottom);

  put(R"({"drawHints": 3})");
  // The count goes from 3 to 4 to 5, and the third call leaves it at 5.
  count_draw_hint();
  count_draw_hint();
  EXPECT_EQ(read_pref_count("drawHints"), 5u);
  count_draw_hint();
  EXPECT_EQ(read_pref_count("drawHints"), 5u);

  // The writes above must leave no temporary file in the folder.
  for (const auto& entry : fs::directory_iterator(file().parent_path()))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

// The main program's writer sorts the members by name and leaves a file
// whose member already holds the text alone.
TEST_F(DevazePrefsFile, TheMainProgramWritesSortedAndOnlyWhatChanged) {
  // The first write goes through the overlay's function and keeps "b" before "a". The shared
  // function then sorts the same file, including the member the overlay has just added.
  put(R"({"b": 1, "a": 2})");
  ASSERT_TRUE(write_pref_text("c", "three"));
  EXPECT_EQ(read_file(file()), "{\n  \"b\": 1,\n  \"a\": 2,\n  \"c\": \"three\"\n}");
  ASSERT_TRUE(shared::write_devaze_value("mode", json::Value::string("compact")));
  const std::string sorted =
      "{\n  \"a\": 2,\n  \"b\": 1,\n  \"c\": \"three\",\n  \"mode\": \"compact\"\n}";
  EXPECT_EQ(read_file(file()), sorted);
  // Here the inode has to stay the same, the opposite of what the overlay's writer does with an
  // unchanged value.
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  ASSERT_TRUE(shared::write_devaze_value("mode", json::Value::string("compact")));
  struct stat after {};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "an unchanged text is not written";
  EXPECT_EQ(read_file(file()), sorted);
}

TEST_F(DevazePrefsFile, AnUnreadableFileIsKeptBeforeItIsReplaced) {
  // The two texts fail in different ways: the first is cut off and is not JSON at all, the second
  // is valid JSON but not an object, so it has no members to keep.
  for (const char* broken : {R"({"placement": "bott)", R"([1, 2])"}) {
    // Each round starts with an empty folder, so exactly one kept copy can be expected below.
    fs::remove_all(file().parent_path());
    put(broken);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(write_devaze_pref("mode", json::Value::string("expanded")));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(file()), "{\n  \"mode\": \"expanded\"\n}");
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(file().parent_path()))
      if (e.path().filename().string().starts_with("devaze.json.unreadable-"))
        kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u) << broken;
    // The copy must hold the old text unchanged, and the message must give the name under which it
    // can be found.
    EXPECT_EQ(read_file(kept[0]), broken);
    EXPECT_NE(err.find("[devaze] could not read devaze.json: "), std::string::npos) << err;
    EXPECT_NE(err.find("; kept it as " + kept[0].filename().string()), std::string::npos) << err;
  }
}

// The name the kept copy takes is a folder already, so the copy cannot be
// kept; the write still replaces the file.
TEST_F(DevazePrefsFile, AnUnreadableFileThatCannotBeKeptIsStillReplaced) {
  put("not json");
  // The number at the end of the kept copy's name comes from this clock. Fixing it at 1234 lets
  // the test occupy that name beforehand.
  shared::set_devaze_keep_clock_for_tests([]() -> std::int64_t { return 1234; });
  fs::create_directory(file().parent_path() / "devaze.json.unreadable-1234");
  ::testing::internal::CaptureStderr();
  // The outcome is stored and asserted later, because a failing ASSERT returns at once and would
  // leave the fixed clock set for the tests that follow.
  const bool written = write_devaze_pref("mode", json::Value::string("expanded")).has_value();
  std::string err = ::testing::internal::GetCapturedStderr();
  shared::set_devaze_keep_clock_for_tests(nullptr);
  ASSERT_TRUE(written);
  EXPECT_EQ(read_file(file()), "{\n  \"mode\": \"expanded\"\n}");
  EXPECT_NE(err.find("[devaze] could not read devaze.json: "), std::string::npos) << err;
  EXPECT_NE(err.find("; could not keep it: "), std::string::npos) << err;
}

// Whether some process waits, blocked, for a whole-file lock on `file`
// ("->" lines of /proc/locks name a waiter with the inode it waits on).
bool someone_waits_for(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  // The inode is the last part of the device field, so the colon before it and the space after it
  // stop 12 from matching 512 or 123.
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::istringstream lines(read_file("/proc/locks"));
  for (std::string line; std::getline(lines, line);)
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos)
      return true;
  return false;
}

TEST_F(DevazePrefsFile, AHeldLockIsWaitedForUntilItsHolderLetsGo) {
  ASSERT_TRUE(write_devaze_pref("mode", json::Value::string("compact")));
  const fs::path lock = file().parent_path() / "devaze.json.lock";
  // A flock belongs to the open file description, not to the process. This separate open therefore
  // holds back the writer thread too, although both run in one process.
  int held = ::open(lock.c_str(), O_WRONLY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // The outer optional stays empty until the writer returns. The thread sets it and this thread
  // reads it only after the join, so it needs no lock.
  std::optional<std::expected<void, std::string>> result;
  std::thread writer([&] { result = write_pref_text("lastSession", "s1"); });
  // Blocked on the lock itself, for as long as the holder keeps it: no
  // polling that gives up after a while.
  const bool waiting = testing::eventually([&] { return someone_waits_for(lock); });
  ::close(held);
  // The join comes before the first assertion that can return, since destroying a thread that is
  // still joinable ends the program.
  writer.join();
  EXPECT_TRUE(waiting);
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << result->error();
  EXPECT_EQ(read_file(file()), "{\n  \"mode\": \"compact\",\n  \"lastSession\": \"s1\"\n}");
}

TEST_F(DevazePrefsFile, TwoWritersOnOneLockLoseNoMember) {
  // The other writer is another process taking the same flock.
  pid_t other = ::fork();
  // The child leaves through _exit, so it runs neither the fixture's destructors nor the rest of
  // the test program. Otherwise it could remove the scratch folder that the parent is still
  // writing to. Its exit status tells the parent whether a write failed.
  if (other == 0) {
    for (int i = 0; i < 200; ++i)
      if (!write_pref_count("other" + std::to_string(i), static_cast<uint32_t>(i))) ::_exit(1);
    ::_exit(0);
  }
  bool mine = true;
  // The call stands on the left of && so that it runs even after an earlier failure.
  for (int i = 0; i < 200; ++i) mine = write_pref_text("mine" + std::to_string(i), "v") && mine;
  int status = 0;
  ::waitpid(other, &status, 0);
  EXPECT_TRUE(mine);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  json::Value map = read_devaze_map();
  // The 200 names of each writer differ, so 400 must remain. If one writer read the map before the
  // other's write and stored its own afterwards, a member would be lost and the count would fall
  // short.
  EXPECT_EQ(map.members().size(), 400u);
}

}  // namespace
}  // namespace nolm::devaze
