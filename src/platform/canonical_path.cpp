#include "platform/canonical_path.h"

namespace nolm::platform {

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(ec.message());
  return resolved;
}

}  // namespace nolm::platform
