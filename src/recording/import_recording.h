#pragma once
// Filing a picture or a video into a folder.

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace nolm::recording {

// Files `source` into `dest_folder` (created when missing) under `name`, or
// the source's file name, made unique with " (2)", " (3)"… before the
// extension. Only the file-name part of `name` is used, and one that starts
// with a dot is refused. PNG and JPEG pictures and MP4 videos are copied;
// other videos are converted to MP4 with the "ffmpeg" found on PATH. Returns
// the saved file's path.
Result<std::filesystem::path> import_recording(const std::filesystem::path& source,
                                               const std::filesystem::path& dest_folder,
                                               const std::optional<std::string>& name);

}  // namespace nolm::recording
