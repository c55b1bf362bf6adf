#include "platform/canonical_path.h"

#include <cerrno>
#include <system_error>

#include "runtime/blocking.h"

namespace nolm::platform {

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  // The system would stop reading at a NUL and resolve only the text before it.
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument).message());
  }
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(ec.message());
  return resolved;
}

boost::asio::awaitable<Result<std::filesystem::path>> canonicalize_path(std::filesystem::path path) {
  auto job = [&path] { return canonical_path(path); };
  auto r_or = co_await runtime::spawn_blocking(job);
  auto r = CO_TRY(std::move(r_or));
  co_return std::move(r);
}

}  // namespace nolm::platform
