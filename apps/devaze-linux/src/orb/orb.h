#pragma once
// The dictation orb's still and level frames written as images.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace nolm::devaze {

std::expected<void, std::string> export_orb_png(const std::filesystem::path& folder);
std::expected<void, std::string> export_orb_csv(const std::filesystem::path& levels, float size,
                                                uint32_t scale,
                                                const std::filesystem::path& folder);

}  // namespace nolm::devaze
