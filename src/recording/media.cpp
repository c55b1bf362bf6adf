/*
 * Hands one source file to import_recording() and returns its result as it stands; with
 * images_only set, is_image() has to accept the source first, so a refused file never reaches the
 * import.
 */
#include "recording/media.h"

#include "recording/import_recording.h"

namespace nolm::recording {

Result<std::filesystem::path> import_media_job(const std::filesystem::path& source,
                                               const std::filesystem::path& dest_folder,
                                               const std::optional<std::string>& name,
                                               bool images_only) {
  if (images_only && !is_image(source)) {
    return std::unexpected(source.string() + " is not a PNG or JPEG");
  }
  return import_recording(source, dest_folder, name);
}

}  // namespace nolm::recording
