/*
 * Carries screenshots from a capturing thread to a writing one through FrameFeed and turns them
 * into a QuickTime file. write_movie() appends each decoded image to an open mdat box and notes
 * its offset, size and capture time, then fills in the box's size and appends the moov box that
 * build_moov() makes from those notes. One mutex guards the feed's state, and one condition
 * variable serves both the writer waiting for frames and finish() waiting for room. The feed has
 * to be ended by finish() or close(), or write_movie() goes on waiting.
 */
#include "recording/movie_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/base64.h"

namespace nolm::recording {

namespace {

// Big-endian box building.
class Bytes {
 public:
  Bytes& u8(std::uint8_t v) {
    out_ += static_cast<char>(v);
    return *this;
  }
  // The wider writers are built on u8(), high part first: u16(0x1234) appends 0x12, then 0x34,
  // whatever the machine's byte order.
  Bytes& u16(std::uint16_t v) { return u8(v >> 8).u8(v & 0xFF); }
  Bytes& u32(std::uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
  Bytes& zeros(std::size_t n) {
    out_.append(n, '\0');
    return *this;
  }
  Bytes& text(std::string_view t) {
    out_ += t;
    return *this;
  }
  // The identity transform as nine words, row by row: the first two diagonal entries are 16.16
  // fixed point, the last is 2.30, so 1.0 is written differently there.
  Bytes& matrix() {
    for (std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) u32(v);
    return *this;
  }
  // Moves the bytes out, so it belongs at the end of a chain.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// The size field counts its own four bytes and the four of the type as well as the payload: a
// 12-byte payload gives 20. The type must be exactly four characters for that to hold.
std::string box(std::string_view type, std::string_view payload) {
  return Bytes()
      .u32(static_cast<std::uint32_t>(8 + payload.size()))
      .text(type)
      .text(payload)
      .take();
}

// Puts one version byte, here 0, and 24 bits of flags before the payload: flags 3 become 00 00 00
// 03.
std::string full_box(std::string_view type, std::uint32_t flags, std::string_view payload) {
  std::string head = Bytes().u8(0).u8((flags >> 16) & 0xFF).u16(flags & 0xFFFF).take();
  return box(type, head + std::string(payload));
}

std::string os_error() { return std::strerror(errno); }

// write() may take fewer bytes than it was given, so the loop goes on from `done` until the rest
// is out. A call interrupted by a signal is repeated, not reported.
Result<> write_all(int fd, std::string_view bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return std::unexpected(os_error());
    done += static_cast<std::size_t>(put);
  }
  return {};
}

Result<std::uint64_t> position(int fd) {
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) return std::unexpected(os_error());
  return static_cast<std::uint64_t>(at);
}

// The casts to unsigned come first because a plain char may be negative, and its sign bits would
// spoil the OR. The caller checks that at + 1 is inside the string.
std::uint16_t be16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(b[at]) << 8) |
                                    static_cast<std::uint8_t>(b[at + 1]));
}

// The size in a JPEG's start-of-frame segment.
std::optional<std::pair<std::uint16_t, std::uint16_t>> jpeg_size(const std::string& image) {
  // Skips the two-byte start marker, then walks from segment to segment. The loop bound keeps the
  // last byte read, i + 8, inside the image.
  std::size_t i = 2;
  while (i + 9 < image.size()) {
    if (static_cast<std::uint8_t>(image[i]) != 0xFF) return std::nullopt;
    const auto marker = static_cast<std::uint8_t>(image[i + 1]);
    // C4, C8 and CC lie in the same range but are not frame headers. In a frame header the height
    // comes before the width, so the pair is read in reverse to return width first.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
      return std::pair{be16(image, i + 7), be16(image, i + 5)};
    // The length field counts itself but not the marker: a segment at 2 with length 16 puts the
    // next one at 2 + 2 + 16 = 20.
    i = i + 2 + be16(image, i + 2);
  }
  return std::nullopt;
}

}  // namespace

// ------------------------------------------------------------ the feed

void FrameFeed::offer(ScreenFrame frame) {
  std::lock_guard lock(mutex_);
  if (closed_ || writer_gone_) {
    pending_.reset();
    return;
  }
  // A newer frame replaces the one in the slot, so under load the frames in between are lost while
  // the latest survives.
  if (queue_.size() >= room_) {
    pending_ = std::move(frame);
    return;
  }
  queue_.push_back(std::move(frame));
  // The frame just queued is newer than the pending one; keeping that would let finish() append it
  // out of order.
  pending_.reset();
  changed_.notify_all();
}

void FrameFeed::finish() {
  std::unique_lock lock(mutex_);
  if (pending_) {
    // take() makes room and writer_gone() ends the wait when nobody will take again; each of them
    // notifies.
    changed_.wait(lock, [&] { return writer_gone_ || queue_.size() < room_; });
    if (!writer_gone_) queue_.push_back(std::move(*pending_));
    pending_.reset();
  }
  closed_ = true;
  changed_.notify_all();
}

void FrameFeed::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  pending_.reset();
  changed_.notify_all();
}

std::optional<ScreenFrame> FrameFeed::take() {
  std::unique_lock lock(mutex_);
  // Closing does not discard what is queued: the frames left are still handed out, and none is
  // returned once the queue is empty.
  changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  ScreenFrame frame = std::move(queue_.front());
  queue_.pop_front();
  // Room has appeared, which finish() may be waiting for.
  changed_.notify_all();
  return frame;
}

void FrameFeed::writer_gone() {
  std::lock_guard lock(mutex_);
  writer_gone_ = true;
  // Nobody will take these frames any more; the flag also makes offer() drop later ones.
  queue_.clear();
  changed_.notify_all();
}

std::size_t FrameFeed::queued() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::optional<ScreenFrame> FrameFeed::pending() {
  std::lock_guard lock(mutex_);
  return pending_;
}

// ------------------------------------------------------------ the movie

std::vector<std::uint32_t> frame_durations(const std::vector<Instant>& instants) {
  std::vector<std::uint32_t> out;
  out.reserve(instants.size());
  for (std::size_t i = 0; i + 1 < instants.size(); ++i) {
    const auto gap =
        instants[i + 1] > instants[i] ? instants[i + 1] - instants[i] : Instant::duration::zero();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(gap).count();
    // Captures at 0, 40, 40 and 5040 ms give 40, 1, 1000 and 1500: the equal pair is raised to 1,
    // the five-second pause cut to 1000.
    if (ms == 0) ms = 1;
    if (ms > 1000) ms = 1000;
    out.push_back(static_cast<std::uint32_t>(ms));
  }
  if (!instants.empty()) out.push_back(1500);
  return out;
}

// Builds the boxes from the inside out, since each size depends on the finished payload. Times use
// a scale of 1000 units a second, so the millisecond durations go in unchanged, and `total` has to
// agree in the movie, track and media headers.
std::string build_moov(const std::vector<MovieSample>& samples,
                       const std::vector<std::uint32_t>& durations, std::uint16_t width,
                       std::uint16_t height) {
  std::uint32_t total = 0;
  for (auto d : durations) total += d;
  const auto n = static_cast<std::uint32_t>(samples.size());

  const std::string mvhd = full_box("mvhd", 0,
                                    Bytes()
                                        .u32(0)
                                        .u32(0)
                                        .u32(1000)
                                        .u32(total)
                                        .u32(0x00010000)
                                        .u16(0x0100)
                                        .zeros(10)
                                        .matrix()
                                        .zeros(24)
                                        .u32(2)
                                        .take());
  const std::string tkhd = full_box("tkhd", 3,
                                    Bytes()
                                        .u32(0)
                                        .u32(0)
                                        .u32(1)
                                        .u32(0)
                                        .u32(total)
                                        .zeros(8)
                                        .u16(0)
                                        .u16(0)
                                        .u16(0)
                                        .u16(0)
                                        .matrix()
                                        .u32(static_cast<std::uint32_t>(width) << 16)
                                        .u32(static_cast<std::uint32_t>(height) << 16)
                                        .take());
  const std::string mdhd =
      full_box("mdhd", 0, Bytes().u32(0).u32(0).u32(1000).u32(total).u16(0x55C4).u16(0).take());
  const std::string media_handler =
      full_box("hdlr", 0, Bytes().text("mhlr").text("vide").u32(0).u32(0).u32(0).u8(0).take());
  const std::string vmhd = full_box("vmhd", 1, Bytes().u16(0).u16(0).u16(0).u16(0).take());
  const std::string data_handler =
      full_box("hdlr", 0, Bytes().text("dhlr").text("alis").u32(0).u32(0).u32(0).u8(0).take());
  // Flag 1 on the data reference says that the samples are in this same file, so no path follows.
  const std::string dinf =
      box("dinf", full_box("dref", 0, Bytes().u32(1).take() + full_box("alis", 1, "")));

  // The compressor name is a fixed 32-byte field: one length byte, 10 characters and 21 zeros. A
  // different name needs both the length and the padding changed.
  const std::string jpeg = box("jpeg", Bytes()
                                           .zeros(6)
                                           .u16(1)
                                           .u16(0)
                                           .u16(0)
                                           .u32(0)
                                           .u32(0)
                                           .u32(512)
                                           .u16(width)
                                           .u16(height)
                                           .u32(0x00480000)
                                           .u32(0x00480000)
                                           .u32(0)
                                           .u16(1)
                                           .u8(10)
                                           .text("Photo-JPEG")
                                           .zeros(21)
                                           .u16(24)
                                           .u16(0xFFFF)
                                           .take());
  const std::string stsd = full_box("stsd", 0, Bytes().u32(1).take() + jpeg);
  Bytes stts, stsz, stco;
  stts.u32(n);
  // The leading zero says that the samples have no common size, so a table of n sizes follows.
  stsz.u32(0).u32(n);
  stco.u32(n);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    stts.u32(1).u32(i < durations.size() ? durations[i] : 1500);
    stsz.u32(samples[i].size);
    stco.u32(samples[i].offset);
  }
  // One entry covers the whole movie: from chunk 1 on, each chunk holds one sample. That is why
  // stco can list a sample's own offset as its chunk's offset.
  const std::string stsc = full_box("stsc", 0, Bytes().u32(1).u32(1).u32(1).u32(1).take());
  const std::string stbl =
      box("stbl", stsd + full_box("stts", 0, stts.take()) + stsc +
                      full_box("stsz", 0, stsz.take()) + full_box("stco", 0, stco.take()));
  const std::string minf = box("minf", vmhd + data_handler + dinf + stbl);
  const std::string mdia = box("mdia", mdhd + media_handler + minf);
  const std::string trak = box("trak", tkhd + mdia);
  return box("moov", mvhd + trak);
}

Result<bool> write_movie(int fd, FrameFeed& frames, std::uint64_t size_limit) {
  const std::string ftyp = box("ftyp", Bytes().text("qt  ").u32(0x20050300).text("qt  ").take());
  if (auto w = write_all(fd, ftyp); !w) return std::unexpected(w.error());
  // Where the mdat size field will be. The ftyp box takes 20 bytes, so in a new file this is 20
  // and the first image starts at 28.
  auto mdat_start = position(fd);
  if (!mdat_start) return std::unexpected(mdat_start.error());
  if (auto w = write_all(fd, Bytes().u32(0).text("mdat").take()); !w)
    return std::unexpected(w.error());

  std::vector<MovieSample> samples;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> size;
  bool truncated = false;
  while (auto frame = frames.take()) {
    auto image = base64_decode(frame->data);
    // A frame that does not decode is left out; the gap to the next stored frame then covers its
    // time.
    if (!image) continue;
    auto at = position(fd);
    if (!at) return std::unexpected(at.error());
    if (*at + image->size() >= size_limit) {
      truncated = true;
      // Goes on reading instead of stopping, so the feed keeps draining and a smaller later frame
      // may still fit.
      continue;
    }
    // The track takes its dimensions from the first image whose header can be read; later frames
    // do not change them.
    if (!size && image->size() >= 12) size = jpeg_size(*image);
    if (auto w = write_all(fd, *image); !w) return std::unexpected(w.error());
    samples.push_back({frame->captured_at, static_cast<std::uint32_t>(*at),
                       static_cast<std::uint32_t>(image->size())});
  }
  if (!size || samples.empty())
    return std::unexpected(
        std::string("no frames arrived: the page never painted while recording"));

  auto end = position(fd);
  if (!end) return std::unexpected(end.error());
  if (::lseek(fd, static_cast<off_t>(*mdat_start), SEEK_SET) < 0)
    return std::unexpected(os_error());
  // The box runs from its size field to the end of the images: with one 1000-byte image, 1028 - 20
  // = 1008.
  if (auto w = write_all(fd, Bytes().u32(static_cast<std::uint32_t>(*end - *mdat_start)).take());
      !w)
    return std::unexpected(w.error());
  // Back to the end, or the moov box would overwrite the first images.
  if (::lseek(fd, static_cast<off_t>(*end), SEEK_SET) < 0) return std::unexpected(os_error());

  std::vector<Instant> instants;
  for (const auto& s : samples) instants.push_back(s.captured_at);
  const auto durations = frame_durations(instants);
  if (auto w = write_all(fd, build_moov(samples, durations, size->first, size->second)); !w)
    return std::unexpected(w.error());
  // Success is reported once the data has been flushed to the device. The descriptor stays open;
  // closing it is the caller's part.
  if (::fsync(fd) != 0) return std::unexpected(os_error());
  return truncated;
}

}  // namespace nolm::recording
