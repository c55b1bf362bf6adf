/*
 * Checks how pictures and videos are brought into a recordings folder. The leading bytes decide
 * what a file is, the stored name comes from the wished name or else the source's own, and a name
 * already taken gets a number. Pictures and MP4s are copied, while other input goes through
 * ffmpeg, either the real program or a shell script placed first on PATH. The import tests compare
 * the returned path and often the folder's listing too, so that a leftover file shows up. PATH
 * belongs to the whole process, so an override has to end before a step that needs the real
 * program.
 */
#include "recording/media.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "recording/import_recording.h"
#include "recording/sniff_image.h"
#include "support/temp_dir.h"

namespace nolm::recording {
namespace {

namespace fs = std::filesystem;
using nolm::testing::read_file;
using nolm::testing::TempDir;
using nolm::testing::write_file;
using namespace std::string_literals;

// The s suffix keeps the NUL bytes inside these samples; a plain C string would end at the first
// one.
const std::string kPng = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
const std::string kJpeg = "\xff\xd8\xff\xe0\0\x10JFIF\0"s;
// The literal is split after \x18 because a hex escape takes in the hex digits that follow it, and
// the f of "ftyp" is one. The box size 0x18 is 24, the length of the whole sample.
const std::string kMp4 =
    "\0\0\0\x18"
    "ftypisom\0\0\x02\0isomiso2"s;
const std::string kWebm = "\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\xf7\x81\x01"s;

// Puts a folder at the front of PATH (or makes PATH only that folder) for
// one test.
class PathOverride {
 public:
  explicit PathOverride(const fs::path& dir, bool keep_rest = false) {
    const char* old = std::getenv("PATH");
    // Copied before setenv, which may invalidate the text that getenv pointed to.
    if (old) saved_ = old;
    std::string value = dir.string();
    // With the folder /t/bin and a PATH of /usr/bin this gives /t/bin:/usr/bin, so the folder wins
    // and the usual tools stay in reach.
    if (keep_rest && old) value += ":" + saved_;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathOverride() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

// A stand-in ffmpeg that records its arguments and writes the input, marked,
// to the output it is given (the last argument, after "file:").
void install_fake_ffmpeg(const fs::path& dir, std::string_view exit_code = "0") {
  fs::create_directories(dir);
  auto script = dir / "ffmpeg";
  // The script first writes its arguments to a file "args" beside itself, which also proves that
  // it ran. It takes the word after -i as input and the last word as output, and strips "file:"
  // from both. A non-zero exit code makes it complain and leave before any output is written. On
  // success the output is the input with "mp4:" in front.
  write_file(script,
             "#!/bin/sh\n"
             "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
             "for a; do last=$a; done\n"
             "in=''; prev=''; for a; do [ \"$prev\" = -i ] && in=$a; prev=$a; done\n"
             "[ " +
                 std::string(exit_code) +
                 " = 0 ] || { echo 'Invalid data found' >&2; "
                 "exit " +
                 std::string(exit_code) +
                 "; }\n"
                 "{ printf 'mp4:'; cat \"${in#file:}\"; } > \"${last#file:}\"\n");
  // Without the execute bit the script could not be started as a program.
  fs::permissions(script, fs::perms::owner_all);
}

// The file name plays no part: the eight signature bytes make a PNG even under .txt. Seven bytes,
// or eight with a wrong last one, are not enough, and neither are the first three bytes of a JPEG.
TEST(SniffImage, RecognisesPngAndJpegByTheirFirstBytes) {
  TempDir dir;
  struct Case {
    const char* file;
    std::string bytes;
    std::optional<std::string_view> kind;
  };
  const Case cases[] = {
      {"a.png", kPng, "png"},
      {"b.jpg", kJpeg, "jpg"},
      {"png-named.txt", kPng.substr(0, 8), "png"},
      {"short.png", kPng.substr(0, 7), std::nullopt},
      {"short.jpg", "\xff\xd8\xff"s, std::nullopt},
      {"text.png", "just some text\n", std::nullopt},
      {"almost.png", "\x89PNG\r\n\x1a\r"s, std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    write_file(dir / c.file, c.bytes);
    EXPECT_EQ(sniff_image(dir / c.file), c.kind) << c.file;
  }
  // A missing file and a folder give the same empty answer as unknown content, not an error.
  EXPECT_EQ(sniff_image(dir / "missing.png"), std::nullopt);
  EXPECT_EQ(sniff_image(dir.path()), std::nullopt);
}

// Nothing but the stand-in (or nothing at all) where ffmpeg is looked for.
recording::RecordingLimits only_path() {
  recording::RecordingLimits limits;
  // These folders are searched as well as PATH. Left in place, an ffmpeg in one of them would be
  // found even when the test has emptied PATH.
  limits.ffmpeg_folders.clear();
  return limits;
}

// Sorted because a directory is listed in no fixed order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The rows share one folder and depend on their order. The second plain screen.png becomes
// screen-2, and "!!!" cleans to nothing, falls back to the source's name and becomes screen-3.
TEST(ImportMedia, ImagesTakeTheExtensionOfWhatTheyHoldAndFreeNumberedNames) {
  TempDir dir;
  write_file(dir / "photo.jpg", kPng);
  write_file(dir / "shot.jpeg", kJpeg);
  write_file(dir / "screen.png", kPng);
  // Nothing has made this folder yet; the first import creates it with its parents.
  auto dest = dir / "browser/recordings/s1";
  struct Case {
    const char* source;
    std::optional<std::string> name;
    const char* stored;
  } cases[] = {
      {"photo.jpg", std::nullopt, "photo.png"},
      {"shot.jpeg", std::nullopt, "shot.jpg"},
      {"screen.png", std::nullopt, "screen.png"},
      {"screen.png", std::nullopt, "screen-2.png"},
      {"screen.png", "Login page, v2!", "login-page-v2.png"},
      {"screen.png", "!!!", "screen-3.png"},
      {"screen.png", "../escape", "escape.png"},
  };
  for (const auto& c : cases) {
    auto saved = recording::import_recording(dir / c.source, dest, c.name);
    ASSERT_TRUE(saved) << c.source << ": " << saved.error();
    EXPECT_EQ(*saved, dest / c.stored) << c.source;
  }
  EXPECT_EQ(read_file(dest / "photo.png"), kPng);
  EXPECT_TRUE(fs::exists(dir / "screen.png")) << "copied, not moved";
  EXPECT_EQ(names_in(dest).size(), 7u) << "no reserved or part file left";

  // Here the source's own name cleans to nothing as well, so the last resort is "screenshot". The
  // JPEG gets no number, because screenshot.png and screenshot.jpg are different file names.
  write_file(dir / "!!!.png", kPng);
  write_file(dir / "!!!.jpg", kJpeg);
  EXPECT_EQ(*recording::import_recording(dir / "!!!.png", dest, "!!!"), dest / "screenshot.png");
  EXPECT_EQ(*recording::import_recording(dir / "!!!.jpg", dest, std::nullopt),
            dest / "screenshot.jpg");
}

TEST(ImportMedia, AFileAlreadyInPlaceIsReturnedAsItIs) {
  TempDir dir;
  auto dest = dir / "rec";
  fs::create_directories(dest);
  write_file(dest / "clip.mp4", kMp4);
  write_file(dest / "a.png", kPng);
  // With no name wished for, a file that already sits in the target folder is handed back instead
  // of becoming clip-2.mp4.
  EXPECT_EQ(*recording::import_recording(dest / "clip.mp4", dest, std::nullopt), dest / "clip.mp4");
  // The folder is recognised through the detour, yet the path comes back spelled as it was given.
  EXPECT_EQ(*recording::import_recording(dir / "rec/../rec/a.png", dest, std::nullopt),
            dir / "rec/../rec/a.png");
  EXPECT_EQ(names_in(dest), (std::vector<std::string>{"a.png", "clip.mp4"}));
  EXPECT_EQ(*recording::import_recording(dest / "clip.mp4", dest, "take two"),
            dest / "take-two.mp4")
      << "a name copies it";
  EXPECT_EQ(read_file(dest / "take-two.mp4"), kMp4);
}

TEST(ImportMedia, AnMp4InAnyCaseIsCopiedAndOtherVideosAreConverted) {
  TempDir dir;
  write_file(dir / "CLIP.MP4", kMp4);
  write_file(dir / "fake.mp4", "no box here");
  write_file(dir / "short.png", kPng.substr(0, 7));
  install_fake_ffmpeg(dir / "bin");
  // The script must be installed and first on PATH before the imports below, or a real ffmpeg
  // would do the work and the "mp4:" check would fail.
  PathOverride path(dir / "bin", /*keep_rest=*/true);
  auto dest = dir / "out";
  // The upper-case extension doesn't matter and the stored name is lower-cased.
  auto copied = recording::import_recording(dir / "CLIP.MP4", dest, std::nullopt, only_path());
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, dest / "clip.mp4");
  EXPECT_EQ(read_file(*copied), kMp4);
  EXPECT_FALSE(fs::exists(dir / "bin/args")) << "no conversion for an MP4";

  // Named .mp4 without the box, or too short for a picture: converted.
  for (const char* source : {"fake.mp4", "short.png"}) {
    // Content decides again: fake.mp4 has no ftyp box and short.png is a byte short of a PNG
    // signature, so both are converted.
    auto converted = recording::import_recording(dir / source, dest, std::nullopt, only_path());
    ASSERT_TRUE(converted) << converted.error();
    EXPECT_EQ(converted->extension(), ".mp4");
    EXPECT_EQ(read_file(*converted).substr(0, 4), "mp4:");
  }
  EXPECT_EQ(names_in(dest), (std::vector<std::string>{"clip.mp4", "fake.mp4", "short.mp4"}));
}

TEST(ImportMedia, AWebmBecomesAnMp4WithFfmpegAndWithoutItNothingIsLeft) {
  TempDir dir;
  // Makes half a second of real video, and has to run before PATH is narrowed below.
  ASSERT_EQ(std::system(("ffmpeg -loglevel error -f lavfi -i testsrc=size=64x48:rate=10 -t 0.5 "
                         "-c:v libvpx '" +
                         (dir / "clip.webm").string() + "'")
                            .c_str()),
            0);
  auto dest = dir / "out";
  {
    // The inner block limits the override, so that PATH is back for the real conversion after it.
    fs::create_directories(dir / "empty-bin");
    PathOverride path(dir / "empty-bin");
    auto saved = recording::import_recording(dir / "clip.webm", dest, std::nullopt, only_path());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), (dir / "clip.webm").string() +
                                 " is not an MP4. Converting it needs ffmpeg on this machine and "
                                 "there is none: install ffmpeg (on a server, `nolm setup` offers "
                                 "it), or send an H.264 MP4.");
    // is_empty throws for a missing folder, so this also shows that the target was made and the
    // reserved name removed again.
    EXPECT_TRUE(fs::is_empty(dest));
  }
  auto saved = recording::import_recording(dir / "clip.webm", dest, std::nullopt);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, dest / "clip.mp4");
  // In an MP4 the first four bytes are the box size and the next four its type.
  EXPECT_EQ(read_file(*saved).substr(4, 4), "ftyp");
  EXPECT_EQ(names_in(dest), (std::vector<std::string>{"clip.mp4"}));

  // The exit code 1 makes the script fail after one line on its error stream, and that line must
  // end up in the import's error.
  install_fake_ffmpeg(dir / "bin", "1");
  PathOverride path(dir / "bin", /*keep_rest=*/true);
  auto failed = recording::import_recording(dir / "clip.webm", dest, "again", only_path());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "ffmpeg could not encode the video: Invalid data found");
  EXPECT_EQ(names_in(dest), (std::vector<std::string>{"clip.mp4"})) << "reserved name given back";
}

TEST(ImportMedia, OddNamesAreCleanedAndRefusals) {
  TempDir dir;
  write_file(dir / "shot.png", kPng);
  write_file(dir / ".shot.png", kPng);
  auto dest = dir / "out";
  // Names that are empty, hidden or path-like are cleaned into the folder, never refused.
  struct Case {
    fs::path source;
    std::optional<std::string> name;
    std::string stored;
  };
  // The numbers depend on the rows before. Empty, "." and ".." clean to nothing and fall back to
  // the source's name, giving shot, shot-2 and shot-3. The hidden .shot.png cleans to "shot" too
  // and so becomes shot-4. Slashes and leading dots never lead out of the folder: "../.bashrc" is
  // stored as bashrc.png.
  for (const Case& c : std::vector<Case>{{dir / "shot.png", ""s, "shot.png"},
                                         {dir / "shot.png", "."s, "shot-2.png"},
                                         {dir / "shot.png", ".."s, "shot-3.png"},
                                         {dir / "shot.png", ".hidden"s, "hidden.png"},
                                         {dir / "shot.png", "dir/.."s, "dir.png"},
                                         {dir / "shot.png", "../.bashrc"s, "bashrc.png"},
                                         {dir / "shot.png", "a/"s, "a.png"},
                                         {dir / ".shot.png", std::nullopt, "shot-4.png"},
                                         {dir / ".shot.png", "shown"s, "shown.png"}}) {
    auto saved = recording::import_recording(c.source, dest, c.name);
    ASSERT_TRUE(saved) << c.name.value_or("(none)") << ": " << saved.error();
    EXPECT_EQ(*saved, dest / c.stored) << c.name.value_or("(none)");
    EXPECT_EQ(read_file(*saved), kPng) << c.stored;
  }
  auto missing = recording::import_recording(dir / "gone.png", dest, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "could not read " + (dir / "gone.png").string() + ": No such file or directory");
  write_file(dir / "notes.txt", "plain text");
  // With the last argument true, something that is no picture is refused, where import_recording
  // would try to convert it.
  auto refused = import_media_job(dir / "notes.txt", dest, std::nullopt, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (dir / "notes.txt").string() + " is not a PNG or JPEG");
}

// Imports at once into one folder: each reserves its own name.
TEST(ImportMedia, ImportsAtOnceNeverShareAName) {
  TempDir dir;
  write_file(dir / "screen.png", kPng);
  auto dest = dir / "out";
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes to its own element and the vector never moves
  // under them.
  std::vector<std::string> saved(8);
  for (size_t i = 0; i < saved.size(); ++i) {
    // The index is captured by value because the loop goes on changing it; the rest is shared and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      auto r = recording::import_recording(dir / "screen.png", dest, std::nullopt);
      // A failed import leaves its error text among the names, so the comparison below shows the
      // reason.
      saved[i] = r ? r->filename().string() : r.error();
    });
  }
  for (auto& t : threads) t.join();
  // Which thread gets which number is left to chance, so only the sorted set is compared.
  // "screen.png" comes last because '-' sorts before '.'.
  std::sort(saved.begin(), saved.end());
  EXPECT_EQ(saved, (std::vector<std::string>{"screen-2.png", "screen-3.png", "screen-4.png",
                                             "screen-5.png", "screen-6.png", "screen-7.png",
                                             "screen-8.png", "screen.png"}));
  EXPECT_EQ(names_in(dest).size(), 8u);
}

}  // namespace
}  // namespace nolm::recording
