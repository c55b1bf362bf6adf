#include "store/attachments_dir.h"

#include "runtime/blocking.h"
#include "store/data_dir.h"
#include "store/durable_write.h"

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
    auto made = create_private_dirs(folder);
    if (!made)
      return std::unexpected(with_cause("could not create " + folder.string(), made.error()));
    return {};
  };
  auto made = co_await runtime::spawn_blocking(make);
  if (!made) co_return std::unexpected(made.error());
  if (!*made) co_return std::unexpected(made->error());
  co_return folder;
}

}  // namespace nolm::store
