#pragma once
// Saved dictations: "recordings/{uuid v7}.wav" in the data directory (the
// folder 0700, each file 0600), loaded back only from that folder or from
// one upload's folder, and pruned seven days after their last write.

#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::transcription {

namespace fs = std::filesystem;
namespace asio = boost::asio;

inline constexpr std::chrono::seconds kRecordingLifetime{604'800};

asio::awaitable<Result<fs::path>> recordings_dir();
// Writes the new file in one call, then prunes the folder.
asio::awaitable<Result<fs::path>> save_recording(std::span<const float> samples);
// Never fails; silent. Run after each save.
asio::awaitable<void> prune_recordings();
// The same pass, as the task the desktop app starts with.
asio::awaitable<void> clean_old_recordings();
// Removes every entry of `dir` last written more than the lifetime before
// `now` (a future time counts as now); folders stay. Blocking, silent.
void prune_recordings_at(const fs::path& dir, std::chrono::system_clock::time_point now);
// Errors name the caller's `path` text as given.
asio::awaitable<Result<std::vector<float>>> load_recording(std::string path);
// A failure is logged as "[recording cleanup err] …".
asio::awaitable<void> discard_recording(fs::path path);

}  // namespace nolm::transcription
