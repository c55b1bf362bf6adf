#include "store/attachments_dir.h"

#include <cctype>

#include "base/uuid.h"

#include "runtime/blocking.h"
#include "store/data_dir.h"
#include "store/durable_write.h"

namespace nolm::store {

namespace {

constexpr std::string_view kPictureStagedSuffix = ".part";
constexpr std::size_t kPictureUuidLength = 36;

bool is_picture_uuid(std::string_view id) {
  if (id.size() != kPictureUuidLength) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = std::isxdigit(static_cast<unsigned char>(id[i])) != 0;
    if (dash ? id[i] != '-' : !hex) return false;
  }
  return true;
}

}  // namespace

boost::asio::awaitable<Result<std::filesystem::path>> session_attachments_dir(
    std::string session_id) {
  CO_TRY_VOID(check_safe_id(session_id));
  auto dir_or = co_await data_subdir("attachments");
  auto dir = CO_TRY(std::move(dir_or));
  std::filesystem::path folder = dir / session_id;
  auto make = [&folder]() -> Result<> {
    auto made = create_private_dirs(folder);
    if (!made)
      return std::unexpected(with_cause("could not create " + folder.string(), made.error()));
    return {};
  };
  auto made_or = co_await runtime::spawn_blocking(make);
  auto made = CO_TRY(std::move(made_or));
  if (!made) co_return std::unexpected(made.error());
  co_return folder;
}

std::string picture_staged_name() {
  return "." + to_string(new_uuid_v4()) + std::string(kPictureStagedSuffix);
}

bool is_picture_staged_name(std::string_view name) {
  return name.size() == 1 + kPictureUuidLength + kPictureStagedSuffix.size() &&
         name.front() == '.' && name.ends_with(kPictureStagedSuffix) &&
         is_picture_uuid(name.substr(1, kPictureUuidLength));
}

}  // namespace nolm::store
