#pragma once
// The headless layer's limits and paths, as one record the tests replace.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nolm::runtime {
class Clock;
}

namespace nolm::headless {

// A pinned Chrome-for-Testing build: none is known for Linux, so a
// deployment (or a test) names its own.
struct HeadlessBuild {
  std::string platform;  // "linux64"
  std::string version;
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t size = 0;
};

struct HeadlessSettings {
  // Debian's browser binary; its launcher script adds flags from
  // /etc/chromium.d and fails here.
  std::string executable = "/usr/lib/chromium/chromium";
  std::chrono::milliseconds call_limit{30'000};
  std::chrono::milliseconds idle_limit{300'000};
  std::chrono::milliseconds reaper_period{60'000};
  // The most a failed start waits for the ended Chromium's stderr to close.
  std::chrono::milliseconds stderr_wait{10'000};
  // A message longer than this without its NUL ends the link.
  std::size_t message_cap = std::size_t{512} << 20;
  std::optional<HeadlessBuild> build;
  std::string storage_base;  // the download's base address; empty: none
  std::vector<std::chrono::milliseconds> retry_delays{
      std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(120),
      std::chrono::seconds(600)};
  runtime::Clock* clock = nullptr;  // none: the system clock
};

HeadlessSettings headless_settings();
void set_headless_settings(HeadlessSettings settings);
runtime::Clock& headless_clock();

}  // namespace nolm::headless
