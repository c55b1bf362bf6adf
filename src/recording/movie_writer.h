#pragma once
// The QuickTime movie of a browser screen recording: the JPEG screenshots
// stored unchanged as Photo-JPEG samples of one video track, appended as
// they come, with the header written once after the last frame.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nolm::recording {

using Instant = std::chrono::steady_clock::time_point;

// One screenshot: its base64 text and when it was taken.
struct ScreenFrame {
  std::string data;
  Instant captured_at;
};

struct MovieSample {
  Instant captured_at;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

// The file never reaches this size: every offset and size in it is 32-bit.
inline constexpr std::uint64_t kMovieSizeLimit = 0xFC000000;

// The frames between the capture and the writer: a bounded queue, and one
// slot for the newest frame that found it full, so the capture never waits.
class FrameFeed {
 public:
  explicit FrameFeed(std::size_t room) : room_(room) {}

  // Never waits: a full queue keeps the frame as the pending one instead.
  void offer(ScreenFrame frame);
  // The pending frame into the queue, waiting for room; then no more frames.
  void finish();
  // No more frames, the pending one dropped.
  void close();
  // The writer's side: the next frame, waiting; none once closed and empty.
  std::optional<ScreenFrame> take();
  // The writer has gone: later frames are dropped.
  void writer_gone();

  std::size_t queued();
  std::optional<ScreenFrame> pending();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ScreenFrame> queue_;  // guarded by mutex_
  std::optional<ScreenFrame> pending_;
  bool closed_ = false;
  bool writer_gone_ = false;
  std::size_t room_;
};

// One duration in milliseconds per sample: the gap to the next capture
// (at least 1, at most 1000), and 1500 for the last.
std::vector<std::uint32_t> frame_durations(const std::vector<Instant>& instants);

std::string build_moov(const std::vector<MovieSample>& samples,
                       const std::vector<std::uint32_t>& durations, std::uint16_t width,
                       std::uint16_t height);

// Writes the movie to `fd` (new and empty) from the feed until it closes.
// The truncated flag: frames were dropped at `size_limit`.
Result<bool> write_movie(int fd, FrameFeed& frames, std::uint64_t size_limit = kMovieSizeLimit);

}  // namespace nolm::recording
