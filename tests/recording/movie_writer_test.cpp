// The QuickTime movie of a screen recording, box by box: sample tables and
// durations, broken and oversized frames, and what ffprobe makes of it.

#include "recording/movie_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/base64.h"
#include "runtime/child_process.h"
#include "support/temp_dir.h"

namespace nolm::recording {
namespace {

using namespace std::chrono_literals;

// Reads a big-endian number, as the movie's boxes store them: 00 00 05 dc is 1500. The step
// through uint8_t matters where char is signed, since 0xdc would otherwise spread ones over the
// higher bytes. The caller must make sure that four bytes are there.
std::uint32_t be32(const std::string& b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) |
         (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint8_t(b[at + 3]);
}

// A JPEG as far as the size scan reads one: SOI, an APP0 segment, then a
// baseline start of frame with the size, then filler.
std::string fake_jpeg(std::uint16_t width, std::uint16_t height, std::size_t filler = 20) {
  std::string b = "\xff\xd8";
  // The length is given because of the NUL bytes. The segment's own length field, 4, counts itself
  // and two bytes of content.
  b += std::string("\xff\xe0\x00\x04\x00\x00", 6);
  b += std::string("\xff\xc0\x00\x11\x08", 5);
  // A JPEG frame header puts the height before the width, high byte first: 480 is 01 e0.
  b += static_cast<char>(height >> 8);
  b += static_cast<char>(height & 0xFF);
  b += static_cast<char>(width >> 8);
  b += static_cast<char>(width & 0xFF);
  // Filler changes the size in bytes without touching the picture's dimensions. With the default,
  // an image is 37 bytes long.
  b += std::string(filler, 'j');
  return b;
}

// The payload of the first box of `type` inside `bytes` (searched, not walked:
// the tests' payloads hold no box names).
std::string find_box(const std::string& bytes, std::string_view type) {
  // The size stands in the four bytes before the type and counts the eight header bytes, so a box
  // of size 24 has 16 bytes of payload. A type that isn't found gives an empty string.
  const auto at = bytes.find(type);
  if (at == std::string::npos || at < 4) return {};
  const auto size = be32(bytes, at - 4);
  return bytes.substr(at + 4, size - 8);
}

// The result holds an error or whether frames were dropped for size. The file's bytes are kept
// even after an error, so a test can look at what was left.
struct Written {
  Result<bool> truncated;
  std::string file;
};

// Feeds the frames to the writer on a thread of its own, as a recording does.
Written write(const std::vector<ScreenFrame>& frames, std::uint64_t limit = kMovieSizeLimit) {
  nolm::testing::TempDir dir;
  const auto path = dir.path() / "m.mov";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  // The tests here send three frames at most, so this queue never drops one and a lost frame is
  // the writer's doing.
  FrameFeed feed(64);
  Result<bool> result = false;
  std::thread writer([&] { result = write_movie(fd, feed, limit); });
  for (const auto& f : frames) feed.offer(f);
  // Finish has to come before the join: without it the writer would go on waiting for frames. The
  // result is read only after the join, when the other thread is done with it.
  feed.finish();
  writer.join();
  ::close(fd);
  return {result, nolm::testing::read_file(path)};
}

// The writer takes its images as base64 text and decodes them itself.
ScreenFrame frame(const std::string& image, Instant at) { return {base64_encode(image), at}; }

TEST(MovieWriter, OneFrame) {
  const auto t0 = Instant();
  const std::string image = fake_jpeg(640, 480);
  auto w = write({frame(image, t0)});
  ASSERT_TRUE(w.truncated.has_value()) << w.truncated.error();
  EXPECT_FALSE(*w.truncated);
  // The first box is 0x14, or 20, bytes long. With the eight-byte mdat header behind it, the first
  // sample starts at 28, the offset that stco must give.
  EXPECT_EQ(w.file.substr(0, 20), std::string("\0\0\0\x14"
                                              "ftypqt  \x20\x05\x03\x00qt  ",
                                              20));
  EXPECT_EQ(be32(w.file, 20), 8 + image.size()) << "mdat holds the samples and its header";
  EXPECT_EQ(w.file.substr(24, 4), "mdat");
  EXPECT_EQ(w.file.substr(28, image.size()), image) << "stored unchanged";
  const std::string stts = find_box(w.file, "stts");
  // After version, flags and an entry count of one comes the pair (1, 0x5dc). The last frame has
  // no successor to be timed against, so it is shown for 1500 ms, and here the last is also the
  // only one.
  EXPECT_EQ(stts, std::string("\0\0\0\0\0\0\0\1\0\0\0\1\0\0\x05\xdc", 16)) << "(1, 1500)";
  const std::string stco = find_box(w.file, "stco");
  EXPECT_EQ(stco, std::string("\0\0\0\0\0\0\0\1\0\0\0\x1c", 12)) << "offset 28";
  const std::string stsz = find_box(w.file, "stsz");
  EXPECT_EQ(be32(stsz, 8), 1u);
  EXPECT_EQ(be32(stsz, 12), image.size());
  const std::string mvhd = find_box(w.file, "mvhd");
  EXPECT_EQ(mvhd.size(), 100u);
  EXPECT_EQ(be32(mvhd, 12), 1000u) << "time scale";
  EXPECT_EQ(be32(mvhd, 16), 1500u) << "duration";
  const std::string tkhd = find_box(w.file, "tkhd");
  EXPECT_EQ(tkhd.size(), 84u);
  // Width and height are 16.16 fixed-point numbers, hence the shift.
  EXPECT_EQ(be32(tkhd, 76), 640u << 16);
  EXPECT_EQ(be32(tkhd, 80), 480u << 16);
  // Eight bytes of version, flags and count, then one sample entry of 86: its own header of eight
  // and the 78 checked below.
  EXPECT_EQ(find_box(w.file, "stsd").size(), 94u);
  const std::string jpeg = find_box(w.file, "jpeg");
  EXPECT_EQ(jpeg.size(), 78u);
  // The name is stored with its length in front, and 0x0a is the ten letters of "Photo-JPEG".
  EXPECT_EQ(jpeg.substr(42, 11), "\x0aPhoto-JPEG");
}

TEST(MovieWriter, DurationsFollowTheCaptureTimes) {
  // A frame lasts until the next one was captured, held between 1 and 1000 ms. So 3 s becomes
  // 1000, while 0.4 ms and a step back in time both become 1. The last frame gets 1500 whatever
  // came before.
  const Instant t0;
  struct Case {
    const char* name;
    std::vector<Instant> at;
    std::vector<std::uint32_t> want;
  } cases[] = {
      {"40 ms apart", {t0, t0 + 40ms}, {40, 1500}},
      {"3 s apart", {t0, t0 + 3s}, {1000, 1500}},
      {"0.4 ms apart", {t0, t0 + 400us}, {1, 1500}},
      {"out of order", {t0 + 10ms, t0}, {1, 1500}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_durations(c.at), c.want) << c.name;

  // A frame that does not decode leaves no gap: the next is timed from the
  // one before it.
  const std::string a = fake_jpeg(8, 6), b = fake_jpeg(8, 6, 30);
  auto w = write({frame(a, t0), {"not base64!", t0 + 20ms}, frame(b, t0 + 50ms)});
  ASSERT_TRUE(w.truncated.has_value()) << w.truncated.error();
  // Two runs of one frame each: 0x32 is the 50 ms from the first frame to the third, then the
  // closing 1500. Timing from the broken frame would have given 30.
  EXPECT_EQ(find_box(w.file, "stts"),
            std::string("\0\0\0\0\0\0\0\2\0\0\0\1\0\0\0\x32\0\0\0\1\0\0\x05\xdc", 24));
  // Only the two good images reach the file, 37 and 47 bytes, which makes an mdat of 92.
  EXPECT_EQ(be32(w.file, 20), 8 + a.size() + b.size());
}

TEST(MovieWriter, FramesWithNoSizeOrNoneAtAll) {
  // A frame that decodes but isn't a JPEG has no size to offer. If it is the only one, the movie
  // can't be given dimensions and the outcome is the same as with no frames.
  for (auto frames : {std::vector<ScreenFrame>{},
                      std::vector<ScreenFrame>{frame("\x89PNG\r\n\x1a\n not a jpeg", Instant())}}) {
    auto w = write(frames);
    ASSERT_FALSE(w.truncated.has_value());
    EXPECT_EQ(w.truncated.error(), "no frames arrived: the page never painted while recording");
    EXPECT_EQ(w.file.find("moov"), std::string::npos) << "no header";
  }
  // The first frame that has a size fixes it for the movie.
  auto w =
      write({frame("\x89PNG\r\n\x1a\n not a jpeg", Instant()),
             frame(fake_jpeg(30, 20), Instant() + 1ms), frame(fake_jpeg(99, 99), Instant() + 2ms)});
  ASSERT_TRUE(w.truncated.has_value()) << w.truncated.error();
  EXPECT_EQ(be32(find_box(w.file, "stsz"), 8), 3u) << "the frame without a size is written too";
  const std::string tkhd = find_box(w.file, "tkhd");
  EXPECT_EQ(be32(tkhd, 76), 30u << 16);
}

TEST(MovieWriter, TheSizeLimitDropsAFrameAndKeepsALaterSmallerOne) {
  // The images are 37 and 517 bytes. The first ends at 65, the big one would end at 582 and is
  // left out, and the last ends at 102. Reaching the limit is reported as truncated, not as an
  // error.
  const std::string small = fake_jpeg(8, 6), big = fake_jpeg(8, 6, 500);
  // After 28 bytes of headers the small frame fits below 200, the big one
  // would not, and the small one fits again.
  auto w = write(
      {frame(small, Instant()), frame(big, Instant() + 1ms), frame(small, Instant() + 2ms)}, 200);
  ASSERT_TRUE(w.truncated.has_value()) << w.truncated.error();
  EXPECT_TRUE(*w.truncated);
  const std::string stsz = find_box(w.file, "stsz");
  EXPECT_EQ(be32(stsz, 8), 2u);
  EXPECT_EQ(be32(stsz, 12), small.size());
  EXPECT_EQ(be32(stsz, 16), small.size());
  // This is the second offset in the table. It follows straight on the first image at 65, so the
  // dropped frame left no hole.
  EXPECT_EQ(be32(find_box(w.file, "stco"), 12), 28 + small.size());
}

TEST(MovieWriter, FfprobeReadsTheMovie) {
  nolm::testing::TempDir dir;
  // Real pictures are needed here because ffprobe decodes the frames, which the made-up JPEGs
  // above would not survive.
  auto made = runtime::run_capture(
      {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
       "testsrc=size=320x240:rate=10", "-frames:v", "3", (dir.path() / "f%d.jpg").string()},
      runtime::Environment::current());
  ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_text : made.error());
  std::vector<ScreenFrame> frames;
  for (int i = 1; i <= 3; ++i)
    frames.push_back(
        frame(nolm::testing::read_file(dir.path() / ("f" + std::to_string(i) + ".jpg")),
              Instant() + i * 100ms));
  auto w = write(frames);
  ASSERT_TRUE(w.truncated.has_value()) << w.truncated.error();
  nolm::testing::write_file(dir.path() / "m.mov", w.file);
  auto probe =
      runtime::run_capture({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                            "format=format_name:stream=codec_name,width,height,nb_read_frames",
                            "-of", "compact=p=0:nk=1", (dir.path() / "m.mov").string()},
                           runtime::Environment::current());
  ASSERT_TRUE(probe && probe->status.success()) << (probe ? probe->stderr_text : probe.error());
  // The fields are codec, width, height and the number of frames counted while reading, so this
  // shows that all three samples can be found and decoded.
  EXPECT_NE(probe->stdout_text.find("mjpeg|320|240|3\n"), std::string::npos) << probe->stdout_text;
  EXPECT_NE(probe->stdout_text.find("mov,mp4,m4a,3gp,3g2,mj2"), std::string::npos)
      << "read as QuickTime: " << probe->stdout_text;
}

TEST(FrameFeed, SeventyFramesForABlockedWriter) {
  FrameFeed feed(64);
  auto numbered = [](int n) { return ScreenFrame{std::to_string(n), Instant()}; };
  // Nobody takes frames yet. The first 64 fill the queue, the 65th goes to the single pending
  // place, and each later one replaces it there.
  for (int n = 1; n <= 70; ++n) feed.offer(numbered(n));
  EXPECT_EQ(feed.queued(), 64u);
  ASSERT_TRUE(feed.pending().has_value());
  EXPECT_EQ(feed.pending()->data, "70") << "the newest that did not fit; 65 to 69 are lost";

  std::vector<std::string> taken;
  std::thread writer([&] {
    while (auto f = feed.take()) taken.push_back(f->data);
  });
  // The reader is started before this call because the queue is still full, and the pending frame
  // can only follow once there is room. After that take returns nothing and the loop ends.
  feed.finish();
  writer.join();
  ASSERT_EQ(taken.size(), 65u);
  EXPECT_EQ(taken[63], "64");
  EXPECT_EQ(taken[64], "70") << "sent last";
}

TEST(FrameFeed, AFrameThatFitsClearsThePendingOne) {
  FrameFeed feed(64);
  for (int n = 1; n <= 70; ++n) feed.offer({std::to_string(n), Instant()});
  ASSERT_TRUE(feed.take().has_value());  // room for one
  // Taking frame 1 left 63 in the queue, so 71 fits. Frame 70 is older and would run backwards in
  // time if it were sent at the end.
  feed.offer({"71", Instant()});
  EXPECT_FALSE(feed.pending().has_value());
  std::vector<std::string> taken;
  std::thread writer([&] {
    while (auto f = feed.take()) taken.push_back(f->data);
  });
  feed.finish();
  writer.join();
  // Frames 2 to 64 are 63, and 71 makes 64.
  ASSERT_EQ(taken.size(), 64u);
  EXPECT_EQ(taken.back(), "71") << "the stale 70 is never written after it";

  // Once the writer has gone, frames are dropped and finishing never waits.
  FrameFeed gone(1);
  // "a" fills the queue of one and "b" waits as pending. Once the writer is reported gone neither
  // is handed out, and finish returns although no thread is reading.
  gone.offer({"a", Instant()});
  gone.offer({"b", Instant()});
  gone.writer_gone();
  gone.offer({"c", Instant()});
  gone.finish();
  EXPECT_FALSE(gone.take().has_value());
}

}  // namespace
}  // namespace nolm::recording
