// A recording's life around ffmpeg: starting without it, naming the MP4,
// conversions that fail or hang, and the files each ending leaves.

#include "recording/screen_recording.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "base/base64.h"
#include "runtime/child_process.h"
#include "support/temp_dir.h"

namespace nolm::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nolm::testing::read_file;
using nolm::testing::TempDir;
using nolm::testing::write_file;

// Replaces PATH as a whole and puts the old value back when it goes. A caller that still needs the
// usual tools must add the old PATH to the value itself.
class PathOverride {
 public:
  explicit PathOverride(const std::string& value)
      : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathOverride() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> out;
  // With an error code a missing folder gives an empty list instead of an exception, so "empty"
  // below also covers a folder that was never made.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class ScreenRecordingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Three real JPEG frames, made once.
    TempDir dir;
    auto made = runtime::run_capture(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
         "testsrc=size=320x240:rate=10", "-frames:v", "3", (dir.path() / "f%d.jpg").string()},
        runtime::Environment::current());
    ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_text : made.error());
    for (int i = 1; i <= 3; ++i)
      frames_.push_back(base64_encode(read_file(dir.path() / ("f" + std::to_string(i) + ".jpg"))));
  }

  // Starts a recording and feeds it the three frames, ready to be finished or discarded. On
  // failure it returns null after noting the error, so callers check the handle where they go on
  // to use it.
  RecordingHandle started(const std::string& name = "1700000000000") {
    auto r = start_screen_recording(folder, name, limits);
    EXPECT_TRUE(r.has_value()) << r.error();
    if (!r) return nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    // The capture times are made up, 100 ms apart, so the recording has a length without the test
    // having to wait for it.
    for (int i = 0; i < 3; ++i) record_frame(**r, frames_[i], t0 + i * 100ms);
    return std::move(*r);
  }
  // A stand-in ffmpeg first on PATH, running `body`.
  void fake_ffmpeg(const std::string& body) {
    fs::create_directories(bin.path());
    write_file(bin.path() / "ffmpeg", "#!/bin/sh\n" + body + "\n");
    fs::permissions(bin.path() / "ffmpeg", fs::perms::owner_all);
    // A second call builds its value from a PATH that already starts with this folder, which only
    // repeats it. The emplace then ends the old override first, restoring PATH, so the new one
    // again saves the original value.
    path_.emplace(bin.path().string() + ":" + std::getenv("PATH"));
  }

  static inline std::vector<std::string> frames_;
  TempDir root;
  TempDir bin;
  // Neither level exists yet, so starting has to create both. The path is built from root, which
  // must stay declared above it.
  fs::path folder = root.path() / "recordings" / "0123abcd";
  // A short pause keeps the retry tests quick. One of them measures it.
  RecordingLimits limits{.between_attempts = 10ms};
  std::optional<PathOverride> path_;
};

// Joins codec, dimensions and pixel format with bars on one line. A failure comes back as text, so
// it shows up in the comparison.
std::string probe(const fs::path& video) {
  auto probed = runtime::run_capture(
      {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,pix_fmt,width,height", "-of",
       "compact=p=0:nk=1", video.string()},
      runtime::Environment::current());
  return probed && probed->status.success() ? probed->stdout_text : "(ffprobe failed)";
}

TEST_F(ScreenRecordingTest, AFinishedRecordingIsAnMp4AndNothingElse) {
  auto r = started();
  ASSERT_TRUE(r);
  // Asked for now, because finishing takes the handle away. While recording, the file is a .mov;
  // the MP4 comes only at the end.
  const fs::path movie = movie_path(*r);
  EXPECT_EQ(movie, folder / "1700000000000.mov");
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the owner alone may use the
  // folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root.path() / "recordings").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "every folder it made";
  ASSERT_EQ(::stat(movie.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto done = finish_screen_recording(std::move(r), std::nullopt);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(done->path, folder / "1700000000000.mp4");
  EXPECT_FALSE(done->truncated);
  EXPECT_EQ(probe(done->path), "h264|320|240|yuv420p\n");
  ASSERT_EQ(::stat(done->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The .mov has to be gone once the conversion has worked.
  EXPECT_EQ(folder_names(folder), std::vector<std::string>{"1700000000000.mp4"});
}

TEST_F(ScreenRecordingTest, NamesAreMadeSafeAndNeverOverwrite) {
  // "My Run" and "my run!" both clean to my-run, so the later ones are numbered 2 and 3. A wish
  // that cleans to nothing falls back to the recording's own name.
  struct Case {
    std::optional<std::string> name;
    std::string file;
  } cases[] = {
      {"My Run", "my-run.mp4"},
      {"My Run", "my-run-2.mp4"},
      {"my run!", "my-run-3.mp4"},
      {"!!!", "1700000000000.mp4"},
      {std::nullopt, "1700000000000.mp4"},
  };
  for (const auto& c : cases) {
    auto done = finish_screen_recording(started(), c.name);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(done->path, folder / c.file) << c.name.value_or("(none)");
  }

  // Runs of anything but ASCII letters and digits become one dash, and dashes at the ends go. In
  // "Größe" the two middle letters leave a single dash. The cut at 60 comes before the last trim:
  // 59 letters, a dash and b would end in that dash, so 59 letters remain.
  struct Safe {
    std::string given, safe;
  } safe[] = {
      {"  Checkout flow, v2!", "checkout-flow-v2"},
      {"\u00dcber Gr\u00f6\u00dfe", "ber-gr-e"},
      {"\u212a", "k"},  // the Kelvin sign lower-cases to k
      {"---", ""},
      {std::string(100, 'a'), std::string(60, 'a')},
      {std::string(59, 'a') + " b", std::string(59, 'a')},
  };
  for (const auto& c : safe) EXPECT_EQ(sanitize_media_name(c.given), c.safe) << c.given;
}

TEST_F(ScreenRecordingTest, WithoutFfmpegNothingStarts) {
  // PATH and the usual folders both point to the empty folder, so a real ffmpeg on the machine
  // can't be found. The check comes before any folder is made.
  PathOverride empty(bin.path().string());
  limits.ffmpeg_folders = {bin.path()};
  auto r = start_screen_recording(folder, "1", limits);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "recording needs ffmpeg on this machine; install it with `sudo apt install ffmpeg`");
  EXPECT_FALSE(fs::exists(root.path() / "recordings")) << "nothing created";

  // Found on PATH first, then in the usual folders, links followed.
  fs::create_directories(root.path() / "usual");
  // An empty file will do, as find_ffmpeg is only asked for a path and nothing is run.
  write_file(root.path() / "usual" / "ffmpeg", "");
  fs::create_symlink(root.path() / "usual" / "ffmpeg", bin.path() / "ffmpeg");
  limits.ffmpeg_folders = {root.path() / "nowhere", root.path() / "usual"};
  // The link is followed to see that a file is there, but the path returned is the link's own.
  EXPECT_EQ(find_ffmpeg(limits), bin.path() / "ffmpeg");
  fs::remove(bin.path() / "ffmpeg");
  // With the link gone the search moves on to the usual folders in order and passes over the one
  // that doesn't exist.
  EXPECT_EQ(find_ffmpeg(limits), root.path() / "usual" / "ffmpeg");
}

TEST_F(ScreenRecordingTest, ConversionsThatFailOrHang) {
  auto r = started();
  ASSERT_TRUE(r);
  // The sixth argument is the input, as the expected message shows, so a change in the order of
  // ffmpeg's arguments changes this text.
  fake_ffmpeg("echo \"bad input: $6\" >&2; exit 1");
  const auto started_at = std::chrono::steady_clock::now();
  auto failed = finish_screen_recording(std::move(r), "run");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "ffmpeg could not encode the video: bad input: " +
                                (folder / "1700000000000.mov").string() +
                                " (tried 3 times; the recording was deleted)");
  EXPECT_GE(std::chrono::steady_clock::now() - started_at, 20ms)
      << "two pauses between three tries";
  EXPECT_TRUE(folder_names(folder).empty()) << "neither file is left";

  // One that prints nothing on its error stream is told by its output.
  limits.ffmpeg_attempts = 1;
  fake_ffmpeg("echo plain; exit 2");
  EXPECT_EQ(finish_screen_recording(started(), std::nullopt).error(),
            "ffmpeg could not encode the video: plain (tried 1 times; the recording was deleted)");

  // A hung one is killed with its group at the limit (1 s here; it would
  // sleep 300 s).
  limits.ffmpeg_limit = 1s;
  // The script notes its own pid and leaves a second sleep in the background, so ending it takes
  // more than killing one process.
  fake_ffmpeg("echo $$ > \"" + (bin.path() / "pid").string() + "\"; sleep 300 & sleep 300");
  const auto hung_at = std::chrono::steady_clock::now();
  EXPECT_EQ(finish_screen_recording(started(), std::nullopt).error(),
            "ffmpeg could not encode the video: it ran over 1s (tried 1 times; the recording was "
            "deleted)");
  // A wide margin for slow machines, yet far below the 300 s that waiting for the sleeps would
  // take.
  EXPECT_LT(std::chrono::steady_clock::now() - hung_at, 100s);
  const int pid = std::stoi(read_file(bin.path() / "pid"));
  // Signal 0 sends nothing and only asks whether the process exists, so a failure means it is
  // gone.
  EXPECT_NE(::kill(pid, 0), 0) << "ffmpeg was ended";
  EXPECT_TRUE(folder_names(folder).empty());

  // Gone since the start: each attempt says so.
  limits.ffmpeg_attempts = 3;
  limits.ffmpeg_folders = {bin.path()};
  auto later = started();
  ASSERT_TRUE(later);
  path_.emplace(bin.path().string());
  fs::remove(bin.path() / "ffmpeg");
  EXPECT_EQ(
      finish_screen_recording(std::move(later), "x").error(),
      "ffmpeg is gone; run `nolm setup` and pick it (tried 3 times; the recording was deleted)");
  EXPECT_TRUE(folder_names(folder).empty());
}

TEST_F(ScreenRecordingTest, NoFramesOrDiscardedLeaveNothing) {
  // No frame is ever sent. The movie writer's own error comes through unchanged, without the note
  // about attempts, because the conversion is never reached.
  auto empty = start_screen_recording(folder, "1", limits);
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(finish_screen_recording(std::move(*empty), std::nullopt).error(),
            "no frames arrived: the page never painted while recording");
  EXPECT_TRUE(folder_names(folder).empty());
  discard_screen_recording(started());
  EXPECT_TRUE(folder_names(folder).empty());
  // A recording dropped unfinished ends its writer rather than the program.
  { auto dropped = started(); }
}

}  // namespace
}  // namespace nolm::recording
