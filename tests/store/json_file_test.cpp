// JSON files: defaults for missing or blank files, temporary names, atomic
// replacement, stamps, lock files and the synced writer.

#include "store/json_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/temp_dir.h"

namespace nolm::store {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

struct Sample {
  uint64_t a = 0;
  std::vector<std::string> b;
};
NOLM_JSON_RECORD(Sample, "Sample", field("a", &Sample::a, json::kDefault),
                 field("b", &Sample::b, json::kDefault))

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(JsonFile, TemporaryNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"/d/index.json", "/d/index.json.tmp"},
      {"/d/settings.json", "/d/settings.json.tmp"},
      {"/d/CLAUDE.md", "/d/CLAUDE.json.tmp"},
      {"/d/a.b.c", "/d/a.b.json.tmp"},
      {"/d/.gitignore", "/d/.gitignore.json.tmp"},
      {"/d/notes", "/d/notes.json.tmp"},
      {"rel", "rel.json.tmp"},
  };
  for (auto [target, temp] : cases) EXPECT_EQ(atomic_temp_path(target), fs::path(temp)) << target;
}

TEST(JsonFile, MissingOrBlankReadsAsDefault) {
  TempDir dir;
  auto read = [&](const char* name) {
    return runtime::block_on(read_json_file<Sample>(dir / name));
  };
  write_file(dir / "empty", "");
  write_file(dir / "blank", " \t\r\n ");
  write_file(dir / "nbsp", "\xc2\xa0");
  write_file(dir / "value", "{\"a\":3}");
  for (const char* name : {"missing", "empty", "blank", "nbsp"}) {
    auto r = read(name);
    ASSERT_TRUE(r) << name << ": " << r.error().message;
    EXPECT_EQ(r->a, 0u);
  }
  EXPECT_EQ(read("value")->a, 3u);
}

TEST(JsonFile, UnreadableAndMalformedFilesSayWhichAndWhere) {
  TempDir dir;
  write_file(dir / "bad-utf8", "{\"a\":\xff}");
  write_file(dir / "brace", "{");
  fs::create_directory(dir / "folder");
  auto utf8 = runtime::block_on(read_json_file<Sample>(dir / "bad-utf8"));
  ASSERT_FALSE(utf8);
  EXPECT_EQ(utf8.error().kind, ReadError::Kind::Open);
  EXPECT_EQ(utf8.error().message, "could not open " + (dir / "bad-utf8").string() +
                                      ": stream did not contain valid UTF-8");
  auto folder = runtime::block_on(read_json_file<Sample>(dir / "folder"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, ReadError::Kind::Open);
  auto brace = runtime::block_on(read_json_file<Sample>(dir / "brace"));
  ASSERT_FALSE(brace);
  EXPECT_EQ(brace.error().kind, ReadError::Kind::Parse);
  EXPECT_EQ(brace.error().message, "could not parse " + (dir / "brace").string() +
                                       ": EOF while parsing an object at line 1 column 1");
}

TEST(JsonFile, PrettyFormHasTwoSpaceIndentAndNoFinalLineBreak) {
  TempDir dir;
  ASSERT_TRUE(runtime::block_on(write_json_file(dir / "s.json", Sample{1, {}})));
  EXPECT_EQ(read_file(dir / "s.json"), "{\n  \"a\": 1,\n  \"b\": []\n}");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"s.json"});
}

TEST(JsonFile, AtomicWriteReplacesAndStampsTheTarget) {
  TempDir dir;
  write_file(dir / "index.json", "old");
  auto stamp = runtime::block_on(write_atomic(dir / "index.json", "[1]"));
  ASSERT_TRUE(stamp) << stamp.error();
  ASSERT_TRUE(*stamp);
  EXPECT_EQ(read_file(dir / "index.json"), "[1]");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"index.json"});
  EXPECT_EQ(**stamp, runtime::block_on(file_stamp(dir / "index.json")));

  // Same size and write time, other file: the identity tells them apart.
  fs::path other = dir / "other";
  write_file(other, "[2]");
  struct stat st;
  ::stat((dir / "index.json").c_str(), &st);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, other.c_str(), times, 0);
  fs::rename(other, dir / "index.json");
  auto after = runtime::block_on(file_stamp(dir / "index.json"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size, (*stamp)->size);
  EXPECT_EQ(after->write_time, (*stamp)->write_time);
  EXPECT_NE(*after, **stamp);
}

TEST(JsonFile, WriteFailuresNameTheRightPath) {
  TempDir dir;
  auto missing = runtime::block_on(store::write_file(dir / "no" / "CLAUDE.md", "x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind(
                "could not write " + (dir / "no" / "CLAUDE.json.tmp").string() + ": ", 0),
            0u)
      << missing.error();
  EXPECT_FALSE(fs::exists(dir / "no"));

  fs::create_directories(dir / "target.json" / "inside");  // a full folder cannot be renamed over
  auto replace = runtime::block_on(store::write_file(dir / "target.json", "x"));
  ASSERT_FALSE(replace);
  EXPECT_EQ(replace.error().rfind("could not replace " + (dir / "target.json").string() + ": ", 0),
            0u)
      << replace.error();
  EXPECT_FALSE(fs::exists(dir / "target.json.tmp"));
}

TEST(JsonFile, LockFilesExcludeEachOtherUntilDropped) {
  TempDir home;
  ScopedEnv env("NOLM_HOME", home.path().c_str());
  forget_data_dir_for_tests();
  auto first = runtime::block_on(lock_store_file("settings.json"));
  ASSERT_TRUE(first);
  EXPECT_TRUE(fs::exists(home / "settings.json.lock"));
  std::atomic<bool> second_taken{false};
  std::thread waiter([&] {
    auto second = runtime::block_on(lock_store_file("settings.json"));
    second_taken = second.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second_taken);
  first.reset();
  waiter.join();
  EXPECT_TRUE(second_taken);
  forget_data_dir_for_tests();
}

TEST(JsonFile, LockFileInAnUnusableDataDirectoryGivesNoGuardAtOnce) {
  TempDir home;
  write_file(home / "file", "x");
  ScopedEnv env("NOLM_HOME", (home / "file" / "d").c_str());
  forget_data_dir_for_tests();
  EXPECT_FALSE(runtime::block_on(lock_store_file("settings.json")));
  forget_data_dir_for_tests();
}

TEST(JsonFile, SyncedWriterIsPrivateAndLeavesNoTemporary) {
  TempDir dir;
  write_file(dir / "secret.json", "old");
  ASSERT_TRUE(write_synced(dir / "secret.json", "new"));
  EXPECT_EQ(read_file(dir / "secret.json"), "new");
  struct stat st;
  ::stat((dir / "secret.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"secret.json"});
  auto missing = write_synced(dir / "none" / "s.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("could not create " + (dir / "none").string() + "/.", 0), 0u)
      << missing.error();
}

}  // namespace
}  // namespace nolm::store
