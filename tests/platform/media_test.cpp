/*
 * Checks image sniffing and the import of recordings on real files in a temporary folder. The byte
 * strings at the top are short file headers, and the tests write them under names that may or may
 * not agree with their content. An import takes a source, a destination folder and an optional
 * name, and answers with the path it made or an error text. A WebM clip goes through the ffmpeg
 * found on PATH, so the video tests put a shell script there and read back the arguments it noted.
 */
#include "platform/media.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "recording/import_recording.h"
#include "recording/sniff_image.h"
#include "support/temp_dir.h"

namespace nolm::platform {
namespace {

namespace fs = std::filesystem;
using nolm::recording::import_recording;
using nolm::recording::sniff_image;
using nolm::testing::read_file;
using nolm::testing::TempDir;
using nolm::testing::write_file;
using namespace std::string_literals;

// The s suffix keeps the zero bytes; read as a plain C string this would end after eight bytes.
const std::string kPng = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
const std::string kJpeg = "\xff\xd8\xff\xe0\0\x10JFIF\0"s;
// The literal is split after \x18 because a hex escape takes every hex digit that follows it, and
// the f of ftyp is one.
const std::string kMp4 =
    "\0\0\0\x18"
    "ftypisom\0\0\x02\0isomiso2"s;
const std::string kWebm = "\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\xf7\x81\x01"s;

// Puts a folder at the front of PATH (or makes PATH only that folder) for
// one test.
class PathOverride {
 public:
  // Copies the old value before setenv, which may make the pointer from getenv invalid. With dir
  // /t/bin and keep_rest, a PATH of /usr/bin:/bin becomes /t/bin:/usr/bin:/bin; without keep_rest
  // just /t/bin is left.
  explicit PathOverride(const fs::path& dir, bool keep_rest = false) {
    const char* old = std::getenv("PATH");
    if (old) saved_ = old;
    std::string value = dir.string();
    if (keep_rest && old) value += ":" + saved_;
    ::setenv("PATH", value.c_str(), 1);
  }
  // Puts back the text saved at construction, so nested overrides must end in reverse order, as
  // scopes make them do.
  ~PathOverride() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

// A stand-in ffmpeg that records its arguments and writes the input, marked,
// to the output it is given (the last argument, after "file:").
void install_fake_ffmpeg(const fs::path& dir, std::string_view exit_code = "0") {
  // The arguments are noted before the exit code is looked at, so a failing run leaves args too,
  // but it stops before writing any output. The script calls dirname and cat, which it finds
  // through PATH.
  fs::create_directories(dir);
  auto script = dir / "ffmpeg";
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
  fs::permissions(script, fs::perms::owner_all);
}

TEST(SniffImage, RecognisesPngAndJpegByTheirFirstBytes) {
  TempDir dir;
  struct Case {
    const char* file;
    std::string bytes;
    std::optional<std::string_view> kind;
  };
  // The PNG signature is eight bytes long: eight are enough even under a .txt name, seven are not,
  // and almost.png differs in the eighth alone. The three bytes ff d8 ff do not yet make a JPEG.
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
  // A missing path and a folder give the same empty answer as unknown bytes; neither is an
  // exception.
  EXPECT_EQ(sniff_image(dir / "missing.png"), std::nullopt);
  EXPECT_EQ(sniff_image(dir.path()), std::nullopt);
}

TEST(ImportRecording, FilesUnderFreeNamesInAFolderItCreates) {
  TempDir dir;
  write_file(dir / "shot.png", kPng);
  // Neither level of this path exists yet, so the first import has to make both.
  auto dest = dir / "browser/recordings";

  auto first = import_recording(dir / "shot.png", dest, std::nullopt);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, dest / "shot.png");
  auto second = import_recording(dir / "shot.png", dest, std::nullopt);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, dest / "shot (2).png");
  // A name given by the caller is numbered like the source's own: shot.png and shot (2).png are
  // taken, so (3) follows.
  auto third = import_recording(dir / "shot.png", dest, "shot.png");
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(*third, dest / "shot (3).png");
  auto named = import_recording(dir / "shot.png", dest, "login page.png");
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(*named, dest / "login page.png");

  EXPECT_EQ(read_file(*second), kPng);
  EXPECT_TRUE(fs::exists(dir / "shot.png"));  // copied, not moved
}

TEST(ImportRecording, AFileNameThatIsNotUtf8IsStoredUnderItsDecodedName) {
  // The path is reported and stored as JSON text: it must name the file made.
  TempDir dir;
  write_file(dir / "shot\xff.png", kPng);
  auto dest = dir / "out";
  auto saved = import_recording(dir / "shot\xff.png", dest, std::nullopt);
  ASSERT_TRUE(saved) << saved.error();
  // The bytes ef bf bd are U+FFFD in UTF-8, which takes the place of the one byte that does not
  // decode.
  EXPECT_EQ(*saved, dest / "shot\xef\xbf\xbd.png");
  EXPECT_EQ(read_file(*saved), kPng);
  auto named = import_recording(dir / "shot\xff.png", dest, "clip\xc0.png");
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(*named, dest / "clip\xef\xbf\xbd.png");
}

TEST(ImportRecording, ANameFromOutsideStaysInTheFolder) {
  TempDir dir;
  write_file(dir / "shot.png", kPng);
  auto dest = dir / "out";
  for (const char* name : {"../escape.png", "/etc/escape.png", "a/b/escape.png"}) {
    auto saved = import_recording(dir / "shot.png", dest, name);
    ASSERT_TRUE(saved) << name << ": " << saved.error();
    EXPECT_EQ(saved->parent_path(), dest) << name;
    // Just the first six letters are compared, because the second and third imports find
    // escape.png taken and get a number.
    EXPECT_EQ(saved->filename().string().substr(0, 6), "escape") << name;
  }
  // This is where ../escape.png would land if it were joined to dest as it stands.
  EXPECT_FALSE(fs::exists(dir / "escape.png"));
  // A leading dot would hide the file, or name one the program keeps there.
  for (std::string name :
       {""s, "."s, ".."s, "dir/.."s, "x\0y"s, ".hidden.png"s, "../.bashrc"s, "/tmp/..png"s}) {
    // The last part of the name decides: ../.bashrc leaves .bashrc and /tmp/..png leaves ..png,
    // both with a leading dot, while ../escape.png above left a usable name.
    auto saved = import_recording(dir / "shot.png", dest, name);
    ASSERT_FALSE(saved) << name;
    EXPECT_TRUE(saved.error().starts_with("invalid file name: ")) << saved.error();
  }
  // The rule holds for the source's own name as well, but a name from the caller replaces it.
  write_file(dir / ".shot.png", kPng);
  EXPECT_FALSE(import_recording(dir / ".shot.png", dest, std::nullopt));
  EXPECT_TRUE(import_recording(dir / ".shot.png", dest, "shown.png"));
}

TEST(ImportRecording, CopiesMp4AndConvertsOtherVideosWithFfmpeg) {
  TempDir dir;
  write_file(dir / "clip.mp4", kMp4);
  write_file(dir / "-clip.webm", kWebm);
  install_fake_ffmpeg(dir / "bin");
  // The rest of PATH must stay, or the script would not find dirname and cat.
  PathOverride path(dir / "bin", /*keep_rest=*/true);
  auto dest = dir / "out";

  auto mp4 = import_recording(dir / "clip.mp4", dest, std::nullopt);
  ASSERT_TRUE(mp4) << mp4.error();
  EXPECT_EQ(read_file(*mp4), kMp4);
  EXPECT_FALSE(fs::exists(dir / "bin/args"));  // no conversion for MP4

  auto converted = import_recording(dir / "-clip.webm", dest, "clip.webm");
  ASSERT_TRUE(converted) << converted.error();
  // The extension becomes .mp4 before a free name is sought, and clip.mp4 is already there, so
  // clip.webm ends as clip (2).mp4.
  EXPECT_EQ(*converted, dest / "clip (2).mp4");
  EXPECT_EQ(read_file(*converted), "mp4:" + kWebm);
  // Paths reach ffmpeg as file: arguments, so a leading "-" is no option.
  std::string args = read_file(dir / "bin/args");
  EXPECT_NE(args.find("-i\nfile:" + (dir / "-clip.webm").string() + "\n"), std::string::npos)
      << args;
}

TEST(ImportRecording, ConversionFailuresAreReported) {
  TempDir dir;
  write_file(dir / "clip.webm", kWebm);
  auto dest = dir / "out";
  {
    fs::create_directories(dir / "empty-bin");
    // With keep_rest off, an ffmpeg installed on the machine cannot be found either.
    PathOverride path(dir / "empty-bin");
    auto saved = import_recording(dir / "clip.webm", dest, std::nullopt);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(),
              "cannot convert " + (dir / "clip.webm").string() + " to MP4: ffmpeg is not on PATH");
  }
  {
    install_fake_ffmpeg(dir / "bin", "1");
    PathOverride path(dir / "bin", /*keep_rest=*/true);
    auto saved = import_recording(dir / "clip.webm", dest, std::nullopt);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(),
              "could not convert " + (dir / "clip.webm").string() + " to MP4: Invalid data found");
    // fs::is_empty throws for a missing path, so this also demands that the folder itself stays.
    EXPECT_TRUE(fs::is_empty(dest));  // the claimed name is given back
  }
  auto missing = import_recording(dir / "gone.png", dest, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "could not read " + (dir / "gone.png").string() + ": No such file or directory");
}

TEST(ImportMediaJob, ImagesOnlyRefusesWhatIsNotAPicture) {
  TempDir dir;
  write_file(dir / "notes.png", "not a picture\n");
  write_file(dir / "shot.jpg", kJpeg);
  auto dest = dir / "out";

  auto refused = import_media_job(dir / "notes.png", dest, std::nullopt, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (dir / "notes.png").string() + " is not a PNG or JPEG");
  // The refusal comes before the destination folder is made.
  EXPECT_FALSE(fs::exists(dest));

  auto saved = import_media_job(dir / "shot.jpg", dest, "screen.jpg", true);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, dest / "screen.jpg");
  EXPECT_EQ(read_file(*saved), kJpeg);
}

}  // namespace
}  // namespace nolm::platform
