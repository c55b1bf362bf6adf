// bench-deps: nolm_recording nolm_base
// The screen recording's movie writer appending 1,000 JPEG frames (base64
// in, decoded, stored with their sample table) beside a plain write of the
// same decoded bytes to a file, in the same run.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "recording/movie_writer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A JPEG-shaped frame of about 60 KB: a start of frame with a size, then bytes.
std::string frame_bytes(int n) {
  std::string b = "\xff\xd8";
  b += std::string("\xff\xc0\x00\x11\x08\x07\x08\x0b\x40", 9);
  for (int i = 0; i < 60000; ++i) b += static_cast<char>((i * 31 + n) & 0xFF);
  return b;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  constexpr int kFrames = 1000;
  const fs::path dir = fs::temp_directory_path() / ("nolm-bench-movie-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::vector<std::string> raw, encoded;
  std::size_t total = 0;
  for (int i = 0; i < kFrames; ++i) {
    raw.push_back(frame_bytes(i));
    encoded.push_back(nolm::base64_encode(raw.back()));
    total += raw.back().size();
  }

  double best_writer = 1e9, best_plain = 1e9;
  for (int round = 0; round < 3; ++round) {
    {
      const int fd = ::open((dir / "m.mov").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      nolm::recording::FrameFeed feed(64);
      auto start = Clock::now();
      std::thread writer([&] {
        if (!nolm::recording::write_movie(fd, feed)) std::exit(1);
      });
      const auto t0 = Clock::now();
      for (int i = 0; i < kFrames; ++i) {
        // Offered as the capture does, but never dropped: the bench waits for room.
        while (feed.queued() >= 64) std::this_thread::yield();
        feed.offer({encoded[i], t0 + std::chrono::milliseconds(33 * i)});
      }
      feed.finish();
      writer.join();
      best_writer = std::min(best_writer, seconds_since(start));
      ::close(fd);
    }
    {
      const int fd = ::open((dir / "plain").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      auto start = Clock::now();
      for (const auto& b : raw)
        if (::write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) return 1;
      if (::fsync(fd) != 0) return 1;
      best_plain = std::min(best_plain, seconds_since(start));
      ::close(fd);
    }
  }
  const double mb = static_cast<double>(total) / 1e6;
  std::printf("movie writer, 1,000 frames (%.0f MB)   %7.1f ms  %7.0f MB/s\n", mb,
              best_writer * 1e3, mb / best_writer);
  std::printf("plain write of the same bytes        %7.1f ms  %7.0f MB/s  (ratio %.2f)\n",
              best_plain * 1e3, mb / best_plain, best_writer / best_plain);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
