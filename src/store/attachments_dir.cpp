#include "store/attachments_dir.h"

#include "runtime/blocking.h"
#include "store/data_dir.h"

namespace nolm::store {

boost::asio::awaitable<Result<std::filesystem::path>> session_attachments_dir(
    std::string session_id) {
  if (auto checked = check_safe_id(session_id); !checked) {
    co_return std::unexpected(checked.error());
  }
  auto dir = co_await data_subdir("attachments");
  if (!dir) co_return std::unexpected(dir.error());
  std::filesystem::path folder = *dir / session_id;
  auto make = [&folder]() -> Result<> {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected("could not create " + folder.string() + ": " + ec.message());
    return {};
  };
  auto made = co_await runtime::spawn_blocking(make);
  if (!made) co_return std::unexpected(made.error());
  if (!*made) co_return std::unexpected(made->error());
  co_return folder;
}

}  // namespace nolm::store
