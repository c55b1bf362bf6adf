#pragma once
// Recording a browser tab's screen: the screenshots go to a QuickTime movie
// on a writer thread of the recording's own while it runs, and ffmpeg turns
// the movie into an H.264 MP4 when it stops. Also the finder and runner of
// ffmpeg and the safe form of a media name.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nolm::recording {

// Limits and pauses; tests make them small.
struct RecordingLimits {
  std::uint64_t movie_size_limit = 0xFC000000;
  int ffmpeg_attempts = 3;
  std::chrono::milliseconds between_attempts{500};
  std::chrono::milliseconds ffmpeg_limit{std::chrono::minutes(10)};  // one conversion
  // Where ffmpeg is looked for after PATH.
  std::vector<std::filesystem::path> ffmpeg_folders = {"/usr/bin", "/usr/local/bin",
                                                       "/opt/homebrew/bin", "/snap/bin"};
};

inline constexpr std::string_view kFfmpegHint =
    "recording needs ffmpeg on this machine; install it with `sudo apt install ffmpeg`";

class ScreenRecording;
// Owns a running recording; dropping it unfinished ends its writer.
struct ScreenRecordingEnd {
  void operator()(ScreenRecording* recording) const;
};
using RecordingHandle = std::unique_ptr<ScreenRecording, ScreenRecordingEnd>;

struct RecordingOutcome {
  std::filesystem::path path;
  bool truncated = false;
};

// Creates the folder (0700) and "{name}.mov" in it (0600), and starts the
// writer. Fails with the install hint, creating nothing, without ffmpeg.
Result<RecordingHandle> start_screen_recording(const std::filesystem::path& folder,
                                               const std::string& name,
                                               RecordingLimits limits = {});
// One screenshot (base64 JPEG); never waits for the writer, never fails.
void record_frame(ScreenRecording& recording, std::string data,
                  std::chrono::steady_clock::time_point captured_at);
// Blocking: waits for the writer, converts, names the MP4 and deletes the
// movie. On failure neither file is left.
Result<RecordingOutcome> finish_screen_recording(RecordingHandle recording,
                                                 std::optional<std::string> name);
// Blocking: waits for the writer and deletes the movie.
void discard_screen_recording(RecordingHandle recording);

// "ffmpeg" on PATH, then in the usual folders.
std::optional<std::filesystem::path> find_ffmpeg(const RecordingLimits& where = {});
// The movie (or any video) as an H.264 MP4; ffmpeg's process group is
// killed when it runs over `limit`.
Result<> convert_to_mp4(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                        const std::filesystem::path& output,
                        std::chrono::milliseconds limit = std::chrono::minutes(10));
// Lower-case ASCII letters and digits, other runs as one "-", at most 60.
std::string sanitize_media_name(std::string_view text);

// Where the movie is written while it runs.
std::filesystem::path movie_path(const ScreenRecording& recording);

}  // namespace nolm::recording
