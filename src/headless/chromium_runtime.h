#pragma once
// Which Chromium the headless browsers run: the configured binary (Debian's),
// else an installed pinned build, else, with a build record, one downloaded
// in the background while requests are answered with its status.

#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "headless/settings.h"

namespace nolm::headless {

namespace asio = boost::asio;
namespace fs = std::filesystem;

struct HeadlessChromiumStatus {
  enum class Kind { idle, downloading, extracting, ready, failed };
  Kind kind = Kind::idle;
  std::uint64_t received = 0;
  std::uint64_t expected = 0;
  std::string message;  // failed: the failure in full
};

// The executable's path, or the text the requesting agent sees.
asio::awaitable<Result<std::string>> headless_chromium_executable();

// The background task: attempts with retries, reporting through the status.
asio::awaitable<void> download_headless_chromium(fs::path folder, HeadlessBuild build);

std::string headless_status_message();
HeadlessChromiumStatus headless_status();
void set_headless_status(HeadlessChromiumStatus status);
// Whether a download task is at work (tests wait for its end).
bool headless_download_running();

// "chrome-headless-shell-{platform}/chrome-headless-shell" in the folder.
fs::path headless_executable_in(const fs::path& folder, const HeadlessBuild& build);

// Every entry of the zip into the folder, executable bits kept. Refuses
// entries that would land outside it (absolute, "..", links leading out)
// and setuid or setgid files.
Result<> unpack_zip(const fs::path& zip, const fs::path& into);

}  // namespace nolm::headless
