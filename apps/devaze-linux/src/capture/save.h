#pragma once
// Saving a screenshot: PNG, or JPEG when the PNG is too large, into the
// overlay's private capture folder inside the data directory, where no
// other user can read, swap or plant files before the image is sent.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "capture/capture_image.h"

namespace nolm::devaze {

// The encoders (the window layer gives Qt's; tests give their own).
struct CaptureEncoders {
  std::function<Result<std::vector<uint8_t>>(const CaptureImage&)> png;
  // Baseline JPEG at a quality; alpha dropped.
  std::function<Result<std::vector<uint8_t>>(const CaptureImage&, int quality)> jpeg;
};

inline constexpr uintmax_t kCaptureSizeLimit = 5242880;  // 5 MiB
inline constexpr uint32_t kJpegSideLimit = 65535;
inline constexpr std::chrono::seconds kCaptureKeep{604800};  // 7 days

// "nolm-devaze" in the data directory.
std::filesystem::path captures_folder(const std::filesystem::path& data_dir);

// The folder, made 0700 with a 0700 data directory above it when missing;
// refused when it is a link, not a folder, or another user's.
Result<> ensure_capture_folder(const std::filesystem::path& folder);

// "Screenshot " + 8 hexadecimal digits + ".png" or ".jpg".
bool is_capture_name(std::string_view name);

// Deletes, as files, the entries last written more than 7 days before
// `now`; no link is followed. Failures are ignored.
void clean_up_captures(const std::filesystem::path& folder,
                       std::chrono::system_clock::time_point now);

struct CaptureSave {
  std::filesystem::path folder;
  CaptureEncoders encoders;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// The written file's path; the error is the text that follows "Couldn't
// save the screenshot: ". Each file is new (0600, never through a link).
Result<std::filesystem::path> save_capture(const CaptureImage& image, const CaptureSave& how);

}  // namespace nolm::devaze
