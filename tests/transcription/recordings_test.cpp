// Saved recordings: the private folder and files, which paths load, and the
// seven-day pruning at its exact edge.

#include "transcription/recordings.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/uuid.h"
#include "transcription/wav.h"
#include "transcription_fixture.h"

namespace nolm::transcription {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

using Recordings = DataDirTest;

// Saves, loads, discards and prunes recordings in the test's own data folder and checks the result
// on disk. Two helpers read permission bits and set file times. The current time is passed into
// the pruning, so its age limit can be tested to the nanosecond without waiting.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A timespec needs whole seconds and the nanoseconds left over, so the time is split. For
// past.wav, 1,800,000,000 s less seven days and 1 ns gives 1,799,395,199 s and 999,999,999 ns.
// Times before 1970 would give a negative remainder, which utimensat does not accept.
void set_mtime(const fs::path& path, std::chrono::system_clock::time_point at) {
  auto since = at.time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = seconds.count();
  times[0].tv_nsec = times[1].tv_nsec =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST_F(Recordings, SavesAPrivateFileNamedByATimeOrderedId) {
  std::vector<float> samples(1000, 0.25f);
  auto first = run(save_recording(samples));
  ASSERT_TRUE(first) << first.error();
  auto second = run(save_recording(samples));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(first->parent_path(), data() / "recordings");
  EXPECT_EQ(mode_of(data() / "recordings"), 0700u);
  EXPECT_EQ(mode_of(*first), 0600u);
  // A 44-byte header, then 1000 samples of two bytes.
  EXPECT_EQ(fs::file_size(*first), 44u + 2000);
  EXPECT_TRUE(uuid_v7_millis(first->stem().string()));
  // Version 7 ids begin with their time, so comparing names as text gives the order of saving.
  EXPECT_LT(first->stem().string(), second->stem().string());

  auto loaded = run(load_recording(first->string()));
  ASSERT_TRUE(loaded) << loaded.error();
  // Compared with an encoded and decoded copy, since 16-bit samples need not give back the exact
  // floats.
  EXPECT_EQ(*loaded, decode_wav(encode_wav(samples)).value());

  CaptureStderr();
  run(discard_recording(*first));
  run(discard_recording(*first));
  std::string log = GetCapturedStderr();
  EXPECT_FALSE(fs::exists(*first));
  // Only the second removal, of a file already gone, is reported.
  EXPECT_EQ(log, "[recording cleanup err] No such file or directory (os error 2)\n");
}

TEST_F(Recordings, LoadsOnlyFromTheRecordingsOrOneUploadsFolder) {
  fs::path recordings = *run(recordings_dir());
  fs::path uploads = data() / "attachments" / "uploads";
  // The refused files hold this same valid WAV, so where they lie is what refuses them.
  std::string wav = encode_wav(std::vector<float>(10, 0.5f));
  auto put = [&](const fs::path& path) {
    fs::create_directories(path.parent_path());
    testing::write_file(path, wav);
    return path.string();
  };
  std::string nested = put(recordings / "sub" / "a.wav");
  std::string in_uploads = put(uploads / "b.wav");
  std::string elsewhere = put(root / "c.wav");
  // A folder directly inside the recordings is refused too: the path must not name a directory.
  std::string folder = (recordings / "sub").string();
  // Uploads load from exactly one folder down; b.wav, directly in uploads, is refused.
  std::string one_below = put(uploads / "0190" / "d.wav");
  for (const auto& refused : {nested, in_uploads, elsewhere, folder}) {
    auto loaded = run(load_recording(refused));
    ASSERT_FALSE(loaded) << refused;
    EXPECT_EQ(loaded.error(), refused + " is not a saved recording");
  }
  std::string missing = (recordings / "gone.wav").string();
  auto loaded = run(load_recording(missing));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), missing + " is not there any more: No such file or directory");

  loaded = run(load_recording(one_below));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->size(), 10u);

  // The location is accepted here, so the four bytes reach the WAV decoder and the error is about
  // the contents.
  testing::write_file(recordings / "bad.wav", "RIFF");
  EXPECT_EQ(run(load_recording((recordings / "bad.wav").string())).error(), "not a WAV file");
}

TEST_F(Recordings, PruningKeepsSevenDaysExactlyAndFolders) {
  fs::path dir = *run(recordings_dir());
  // A fixed time keeps the ages exact, whatever the real clock says.
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  struct Entry {
    const char* name;
    std::chrono::system_clock::duration age;
    // An age equal to the lifetime is kept and one nanosecond more is not. A time in the future is
    // kept, and the extension does not matter.
    bool kept;
  } entries[] = {
      {"edge.wav", kRecordingLifetime, true},
      {"past.wav", kRecordingLifetime + std::chrono::nanoseconds(1), false},
      {"future.wav", -std::chrono::hours(24 * 30), true},
      {"fresh.wav", std::chrono::seconds(1), true},
      {"any-name.txt", std::chrono::hours(24 * 30), false},
  };
  for (const auto& e : entries) {
    testing::write_file(dir / e.name, "x");
    // Set after the write, which would otherwise put the present time back on the file.
    set_mtime(dir / e.name, now - e.age);
  }
  fs::create_directory(dir / "folder");
  // As old as any-name.txt, which is pruned, so the folder's survival is due to its being a
  // folder.
  set_mtime(dir / "folder", now - std::chrono::hours(24 * 30));

  prune_recordings_at(dir, now);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(dir / e.name), e.kept) << e.name;
  EXPECT_TRUE(fs::exists(dir / "folder"));
}

}  // namespace
}  // namespace nolm::transcription
