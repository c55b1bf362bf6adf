#pragma once
// The dictation orb's still and level frames written as PNG files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "orb/orb_model.h"

namespace nolm::devaze {

// One frame at twice its design size, "{name}.png" in the folder.
std::expected<void, std::string> write_orb_frame(const std::filesystem::path& dir,
                                                 const std::string& name, const OrbFrame& frame);
// The twelve sample frames ("--orb-png").
std::expected<void, std::string> export_orb_samples(const std::filesystem::path& folder);
// One frame per data line of a CSV file at scale × size pixels
// ("--orb-csv"); a count above 32767 is refused before anything is written.
std::expected<void, std::string> export_orb_csv(const std::filesystem::path& levels, float size,
                                                uint32_t scale,
                                                const std::filesystem::path& folder);

}  // namespace nolm::devaze
