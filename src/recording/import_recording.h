#pragma once
// Filing a picture or a video into a session's recordings folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "recording/screen_recording.h"
#include "recording/sniff_image.h"

namespace nolm::recording {

bool is_image(const std::filesystem::path& path);

// Files `source` into `folder` (created when missing) as "{base}.{ext}" or
// "{base}-{n}.{ext}", the base being the sanitised `name`, else the source's
// stem, else "screenshot" or "video". PNG and JPEG are copied under their
// own extension, an MP4 (".mp4" in any case, "ftyp" at byte 4) is copied,
// any other video is converted with ffmpeg. The file appears whole, through
// a ".part" file renamed over the reserved name. Blocking.
Result<std::filesystem::path> import_recording(const std::filesystem::path& source,
                                               const std::filesystem::path& folder,
                                               const std::optional<std::string>& name,
                                               const RecordingLimits& where = {});

}  // namespace nolm::recording
