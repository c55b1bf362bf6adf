#include "orb/orb.h"

namespace nolm::devaze {

// The orb's drawing is not here yet: both exports say so.
std::expected<void, std::string> export_orb_png(const std::filesystem::path&) {
  return std::unexpected(std::string("the orb is not available in this build yet."));
}

std::expected<void, std::string> export_orb_csv(const std::filesystem::path&, float, uint32_t,
                                                const std::filesystem::path&) {
  return std::unexpected(std::string("the orb is not available in this build yet."));
}

}  // namespace nolm::devaze
