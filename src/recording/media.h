#pragma once
// Filing a recording or screenshot into a folder.

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace nolm::recording {

// With `images_only`, a source that is not a PNG or JPEG is refused and
// nothing is copied; otherwise the import's result is returned unchanged.
// Blocking.
Result<std::filesystem::path> import_media_job(const std::filesystem::path& source,
                                               const std::filesystem::path& dest_folder,
                                               const std::optional<std::string>& name,
                                               bool images_only);

}  // namespace nolm::recording
