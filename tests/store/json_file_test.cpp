// JSON files: defaults for missing or blank files, temporary names, atomic
// replacement, stamps, lock files and the synced writer.

#include "store/json_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "store/durable_write.h"
#include "support/temp_dir.h"

namespace nolm::store {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Checks how store files are read, replaced, locked and swept, using real files in temporary
// folders. Both fields of Sample may be missing, so a blank file has a default to read as. A write
// goes to a temporary of its own, which is locked and then renamed over the target; many tests
// therefore end by listing the folder to show that no temporary remains. The last tests run
// writers, readers and sweeps against each other, in threads or through a hook that places a sweep
// at an exact moment.
struct Sample {
  uint64_t a = 0;
  std::vector<std::string> b;
};
NOLM_JSON_RECORD(Sample, "Sample", field("a", &Sample::a, json::kDefault),
                 field("b", &Sample::b, json::kDefault))

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, and the names are compared as whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(JsonFile, TemporaryNamesAreTheWritersOwn) {
  fs::path temp = unique_temp_path("/d/index.json");
  // The temporary must share the target's folder, because a rename replaces a file atomically only
  // within one file system.
  EXPECT_EQ(temp.parent_path(), fs::path("/d"));
  EXPECT_TRUE(
      std::regex_match(temp.filename().string(),
                       std::regex("index\\.json\\.nolm-[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}")))
      << temp;
  EXPECT_NE(unique_temp_path("/d/index.json"), temp);

  // A name must match in full to be swept: lower-case hex, every digit and every dash of the id.
  // The first form may have nothing before its .nolm- part, while the second needs both the
  // leading dot and the .tmp ending.
  const std::pair<const char*, bool> names[] = {
      {"index.json.nolm-0193f1c2-7a10-7cc4-8a2b-3c4d5e6f7a8b", true},
      {".nolm-0193f1c2-7a10-7cc4-8a2b-3c4d5e6f7a8b", true},
      {".0193f1c2-7a10-4cc4-8a2b-3c4d5e6f7a8b.tmp", true},
      {"index.json", false},
      {"index.json.tmp", false},  // an older writer's fixed name: not swept
      {"index.json.nolm-0193F1C2-7A10-7CC4-8A2B-3C4D5E6F7A8B", false},
      {"index.json.nolm-0193f1c2-7a10-7cc4-8a2b-3c4d5e6f7a8", false},
      {"index.json.nolm-0193f1c2x7a10-7cc4-8a2b-3c4d5e6f7a8b", false},
      {"0193f1c2-7a10-4cc4-8a2b-3c4d5e6f7a8b.tmp", false},
      {".0193f1c2-7a10-4cc4-8a2b-3c4d5e6f7a8b.jsonl", false},
  };
  for (auto [name, ours] : names) EXPECT_EQ(is_store_temp_name(name), ours) << name;
}

TEST(JsonFile, MissingOrBlankReadsAsDefault) {
  TempDir dir;
  auto read = [&](const char* name) {
    return runtime::block_on(read_json_file<Sample>(dir / name));
  };
  write_file(dir / "empty", "");
  write_file(dir / "blank", " \t\r\n ");
  // A no-break space is not JSON white space, so blank is judged more widely here than a JSON
  // parser would.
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
  // The byte 0xff occurs in no valid UTF-8 text, so this file fails on its encoding and not as a
  // parse error.
  write_file(dir / "bad-utf8", "{\"a\":\xff}");
  write_file(dir / "brace", "{");
  fs::create_directory(dir / "folder");
  auto utf8 = runtime::block_on(read_json_file<Sample>(dir / "bad-utf8"));
  ASSERT_FALSE(utf8);
  EXPECT_EQ(utf8.error().kind, ReadError::Kind::NotUtf8);
  EXPECT_TRUE(utf8.error().damaged());
  EXPECT_EQ(utf8.error().message, "could not open " + (dir / "bad-utf8").string() +
                                      ": stream did not contain valid UTF-8");
  EXPECT_EQ(utf8.error().cause, "stream did not contain valid UTF-8");
  auto folder = runtime::block_on(read_json_file<Sample>(dir / "folder"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, ReadError::Kind::Open);
  // Only content that was read and found bad counts as damaged. A file that could not be read may
  // still be intact.
  EXPECT_FALSE(folder.error().damaged());
  // The cause stands apart from the file's name, for callers that word it.
  EXPECT_EQ(folder.error().cause, "Is a directory");
  EXPECT_EQ(folder.error().message,
            "could not open " + (dir / "folder").string() + ": Is a directory");
  auto brace = runtime::block_on(read_json_file<Sample>(dir / "brace"));
  ASSERT_FALSE(brace);
  EXPECT_EQ(brace.error().kind, ReadError::Kind::Parse);
  EXPECT_TRUE(brace.error().damaged());
  EXPECT_EQ(brace.error().message, "could not parse " + (dir / "brace").string() +
                                       ": EOF while parsing an object at line 1 column 1");
  EXPECT_EQ(brace.error().cause, "EOF while parsing an object at line 1 column 1");
}

// Each damage the file goes through is kept once, in a copy of its own;
// none replaces an earlier one.
TEST(JsonFile, EveryDamagedVersionIsKeptOnceAndNoneIsOverwritten) {
  TempDir dir;
  const fs::path file = dir / "settings.json";
  const std::string first = "{\"a\": tr";
  const std::string second = "{\"a\": 1\xff\xfe";
  const std::string third = "[";
  // Rounds 2, 4 and 6 bring back content that is already kept and must add nothing. Round 4 shows
  // that the comparison covers every copy, not just the latest: first returns after second was
  // kept. The copies are thus numbered by first appearance: no number, then 2, then 3.
  for (const std::string& damage : {first, first, second, first, third, second}) {
    write_file(file, damage);
    ASSERT_TRUE(keep_damaged_copy_blocking(file));
  }
  EXPECT_EQ(read_file(dir / "settings.json.damaged"), first);
  EXPECT_EQ(read_file(dir / "settings.json.damaged.2"), second);
  EXPECT_EQ(read_file(dir / "settings.json.damaged.3"), third);
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"settings.json", "settings.json.damaged",
                                      "settings.json.damaged.2", "settings.json.damaged.3"}));
  fs::remove(file);
  EXPECT_TRUE(keep_damaged_copy_blocking(file)) << "a missing file has nothing to keep";
  EXPECT_EQ(names_in(dir.path()).size(), 3u);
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
  // The answer has two layers: the outer one says whether the write succeeded, the inner one
  // whether there is a stamp. Hence the double dereference below.
  ASSERT_TRUE(*stamp);
  EXPECT_EQ(read_file(dir / "index.json"), "[1]");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"index.json"});
  EXPECT_EQ(**stamp, runtime::block_on(file_stamp(dir / "index.json")));

  // Same size and write time, other file: the identity tells them apart.
  fs::path other = dir / "other";
  write_file(other, "[2]");
  struct stat st;
  ::stat((dir / "index.json").c_str(), &st);
  // Both files are three bytes long, and copying the times makes the write times equal as well, so
  // only the file's identity is left to differ after the rename.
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
  // The qualifier is needed: the using declaration above makes the plain name write_file mean the
  // test helper.
  auto missing = runtime::block_on(store::write_file(dir / "no" / "CLAUDE.md", "x"));
  ASSERT_FALSE(missing);
  // The message is compared only up to .nolm- because the id after it is new for each write.
  EXPECT_EQ(
      missing.error().rfind("could not write " + (dir / "no" / "CLAUDE.md.nolm-").string(), 0), 0u)
      << missing.error();
  EXPECT_FALSE(fs::exists(dir / "no"));

  fs::create_directories(dir / "target.json" / "inside");  // a full folder cannot be renamed over
  auto replace = runtime::block_on(store::write_file(dir / "target.json", "x"));
  ASSERT_FALSE(replace);
  EXPECT_EQ(replace.error().rfind("could not replace " + (dir / "target.json").string() + ": ", 0),
            0u)
      << replace.error();
  // The temporary was already written when the rename failed, so its absence shows that a failed
  // replace cleans up after itself.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target.json"});
}

TEST(JsonFile, LockFilesExcludeEachOtherUntilDropped) {
  TempDir home;
  ScopedEnv env("NOLM_HOME", home.path().c_str());
  forget_data_dir_for_tests();
  // Held in an optional so that reset() can release the lock at a chosen moment while the waiter
  // is still blocked.
  auto first = std::make_optional(runtime::block_on(lock_store_file("settings.json")));
  ASSERT_TRUE(*first);
  EXPECT_TRUE(fs::exists(home / "settings.json.lock"));
  std::atomic<bool> second_taken{false};
  // The waiter belongs to the same process, so the lock has to exclude separate takers within one
  // process as well.
  std::thread waiter([&] {
    auto second = runtime::block_on(lock_store_file("settings.json"));
    second_taken = second.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // time for a wrong take
  // A waiter that is slow to start can hide a wrong take but cannot make a correct lock fail here.
  EXPECT_FALSE(second_taken);
  first.reset();
  waiter.join();
  EXPECT_TRUE(second_taken);
  forget_data_dir_for_tests();
}

TEST(JsonFile, LockFileInAnUnusableDataDirectoryFailsAtOnce) {
  TempDir home;
  write_file(home / "file", "x");
  ScopedEnv env("NOLM_HOME", (home / "file" / "d").c_str());
  forget_data_dir_for_tests();
  auto lock = runtime::block_on(lock_store_file("settings.json"));
  ASSERT_FALSE(lock);
  // The failure comes from making the data directory, before there is a lock file, so the error is
  // the bare system reason. A failure to take the lock itself names the lock file, as the next
  // test shows.
  EXPECT_EQ(lock.error(), "Not a directory");
  forget_data_dir_for_tests();
}

// A lock that cannot be taken is an error that names the lock file, never a
// change that goes on unguarded.
TEST(JsonFile, LockThatCannotBeTakenFailsNamingTheLockFile) {
  TempDir dir;
  fs::path folder = dir / "settings.json.lock";
  fs::create_directory(folder);
  auto in_place = lock_file_blocking(folder);
  ASSERT_FALSE(in_place);
  EXPECT_EQ(in_place.error(), "could not lock " + folder.string() + ": Is a directory");

  // No descriptor left: the limit set to the lowest free descriptor.
  fs::path lock = dir / "index.json.lock";
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit tight = before;
  int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  // The limit is one above the highest descriptor number allowed, and open hands out the lowest
  // free one. If that is 7, a limit of 7 permits only 0 to 6, which are all in use, so the next
  // open fails.
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // The result is checked only after the old limit is back: a failed assertion leaves the test at
  // once, and later tests would then run without descriptors.
  auto exhausted = lock_file_blocking(lock);
  ::setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error(), "could not lock " + lock.string() + ": Too many open files");
  // The failed attempt left nothing behind that blocks the next one.
  EXPECT_TRUE(lock_file_blocking(lock));
}

TEST(JsonFile, SyncedWriterIsPrivateAndLeavesNoTemporary) {
  TempDir dir;
  write_file(dir / "secret.json", "old");
  ASSERT_TRUE(write_synced(dir / "secret.json", "new"));
  EXPECT_EQ(read_file(dir / "secret.json"), "new");
  struct stat st;
  ::stat((dir / "secret.json").c_str(), &st);
  // The mode is that of the newly written file; whatever mode the replaced file had is not carried
  // over.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"secret.json"});
  auto missing = write_synced(dir / "none" / "s.json", "x");
  ASSERT_FALSE(missing);
  // The temporary's name begins with a dot and continues with a part that varies, so the
  // comparison stops at the dot.
  EXPECT_EQ(missing.error().text.rfind("could not create " + (dir / "none").string() + "/.", 0), 0u)
      << missing.error();
}

}  // namespace
}  // namespace nolm::store

namespace nolm::store {
namespace {

using testing::TempDir;

// Writers that nothing keeps apart (another program, a lock that could not
// be taken in an older build) each write their own temporary: a reader
// only ever sees one writer's whole text.
TEST(JsonFile, WritersOfOneFileNeverPublishAHalfWrittenOne) {
  TempDir dir;
  fs::path target = dir / "index.json";
  constexpr int kWriters = 4;
  constexpr int kWrites = 150;
  auto text_of = [](int writer) {
    // Each writer repeats one letter of its own. A mixture of two writers then shows as a second
    // letter, and a partial text as a wrong length.
    return std::string(256 * 1024, static_cast<char>('a' + writer));
  };
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      std::string text = testing::read_file(target);
      // The reader starts before the first write, when there is nothing to read yet. Skipping
      // empty text also keeps front() from being called on an empty string.
      if (text.empty()) continue;
      if (text.size() != 256 * 1024 || text.find_first_not_of(text.front()) != std::string::npos)
        ++torn;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is captured by value, because the loop changes w while the threads run.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        if (!write_atomic_blocking(target, text_of(w))) ++failed;
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after all writers are joined, so the reader keeps looking during all 600 writes.
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"index.json"});
}

// A crash between a temporary's creation and its rename leaves it, and it
// may hold a secret that has been deleted since. Only the store's own names
// go, only when no writer holds them, and never through a link or inside
// the browser profiles.
TEST(JsonFile, SweepRemovesAbandonedTemporariesOnly) {
  TempDir dir;
  const std::string uuid = "0193f1c2-7a10-7cc4-8a2b-3c4d5e6f7a8b";
  fs::create_directories(dir / "sessions");
  fs::create_directories(dir / "secrets");
  fs::create_directories(dir / "attachments" / "s1");
  fs::create_directories(dir / "browser" / "s1");
  TempDir outside;
  const std::vector<std::string> abandoned = {
      "settings.json.nolm-" + uuid,
      "sessions/index.json.nolm-" + uuid,
      "secrets/." + uuid + ".tmp",
      "attachments/s1/a.png.nolm-" + uuid,
  };
  // Each of these stays for its own reason: the first three do not carry a temporary's name, the
  // fourth lies inside a browser profile, and the last is locked below.
  const std::vector<std::string> kept = {
      "settings.json",
      "index.json.tmp",
      "sessions/s1.jsonl",
      "browser/s1/Cookies.nolm-" + uuid,
      "sessions/live.json.nolm-" + uuid,
  };
  for (const auto& name : abandoned) testing::write_file(dir / name, "x");
  for (const auto& name : kept) testing::write_file(dir / name, "x");
  // The name is one the sweep would remove, so the file survives only if the link in sessions is
  // not followed.
  const fs::path beyond_link = outside / ("secret.nolm-" + uuid);
  testing::write_file(beyond_link, "x");
  fs::create_directory_symlink(outside.path(), dir / "sessions" / "link");
  // A writer in another process, still writing.
  int live = ::open((dir / ("sessions/live.json.nolm-" + uuid)).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  // A flock lock belongs to the opened file, not to the process, so this descriptor shuts out the
  // sweep just as another process would.
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  // Left without permissions by an earlier build's writer killed before it
  // locked it.
  fs::path unlocked = dir / ("sessions/unlocked.json.nolm-" + uuid);
  ::close(::open(unlocked.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0));

  // Four abandoned files and the unlocked one make 5. The live descriptor is closed only
  // afterwards, since closing it would drop the lock.
  EXPECT_EQ(sweep_stale_temporaries_blocking(dir.path()), abandoned.size() + 1);
  ::close(live);
  for (const auto& name : abandoned) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  // Mode 0 stops an ordinary user from opening the file to try its lock, and it still has to go.
  EXPECT_FALSE(fs::exists(unlocked));
  EXPECT_TRUE(fs::exists(beyond_link));
}

// A sweep that runs between a live writer's creation of its temporary and
// its lock takes the temporary for an abandoned one: the writer makes it
// again and its write still lands, leaving no temporary.
TEST(JsonFile, SweepBeforeAWritersLockDoesNotLoseTheWrite) {
  TempDir dir;
  fs::path target = dir / "settings.json";
  size_t swept = 0;
  int creations = 0;
  on_temp_created_for_tests([&](const fs::path&) {
    // Only the first creation triggers a sweep; sweeping at each one would take every new
    // temporary away again before its lock.
    if (++creations == 1) swept = sweep_stale_temporaries_blocking(dir.path());
  });
  auto written = write_atomic_blocking(target, "{\"a\": 1}");
  // The hook refers to locals of this test, so it is removed before the first assertion that could
  // leave the function.
  on_temp_created_for_tests({});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(swept, 1u);
  // The first temporary was swept and the second became the target.
  EXPECT_EQ(creations, 2);
  EXPECT_EQ(read_file(target), "{\"a\": 1}");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The temporary made the second time must be as private as the first.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The replace takes the lock that tells the sweep a temporary is in use.
TEST(JsonFile, SweepLeavesAWriteInProgressAlone) {
  TempDir dir;
  fs::path target = dir / "settings.json";
  std::atomic<bool> done{false};
  std::atomic<int> failed{0};
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) {
      if (!write_atomic_blocking(target, std::string(1 << 20, 'x'))) ++failed;
    }
    done = true;
  });
  int sweeps = 0;
  for (; !done; ++sweeps) sweep_stale_temporaries_blocking(dir.path());
  writer.join();
  // Without at least one sweep before the writer finished, the test would pass without having
  // tried anything.
  EXPECT_GT(sweeps, 0);
  // A sweep may still catch a temporary before it is locked; the writer then makes a new one, so
  // that does not count as a failure.
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

}  // namespace
}  // namespace nolm::store
