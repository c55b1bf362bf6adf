/*
 * Finds or creates a session's picture folder, and makes and recognises the names of pictures
 * still being copied. Both folder functions check the id before it becomes part of a path.
 */
#include "store/attachments_dir.h"

#include "base/uuid.h"
#include "runtime/blocking.h"
#include "store/data_dir.h"
#include "store/durable_write.h"

namespace nolm::store {

namespace {

constexpr std::string_view kPictureStagedSuffix = ".part";
constexpr std::size_t kPictureUuidLength = 36;

}  // namespace

boost::asio::awaitable<Result<std::filesystem::path>> session_attachments_dir(
    std::string session_id) {
  CO_TRY_VOID(check_safe_id(session_id));
  auto data_or = co_await resolve_data_dir();
  auto data = CO_TRY(std::move(data_or));
  co_return data / "attachments" / session_id;
}

boost::asio::awaitable<FaultResult<std::filesystem::path>> ensure_session_attachments_dir(
    std::string session_id) {
  CO_TRY_VOID(check_safe_id(session_id));
  auto dir_or = co_await data_subdir("attachments");
  auto dir = CO_TRY(std::move(dir_or));
  std::filesystem::path folder = dir / session_id;
  // Borrows folder by reference, which holds because the coroutine awaits the job before it goes
  // on.
  auto make = [&folder]() -> FaultResult<> {
    auto made = create_private_dirs(folder);
    // The creation's own error, as the session folder's callers report it.
    if (!made) return std::unexpected(Fault(made.error()));
    return {};
  };
  auto made_or = co_await runtime::spawn_blocking(make);
  // Two results are nested: the inner CO_TRY unwraps the blocking job's own, the outer one the
  // creation's.
  CO_TRY_VOID(CO_TRY(std::move(made_or)));
  co_return folder;
}

std::string picture_staged_name() {
  return "." + to_string(new_uuid_v4()) + std::string(kPictureStagedSuffix);
}

bool is_picture_staged_name(std::string_view name) {
  // The exact length, 1 + 36 + 5 = 42, is tested first, so the later tests cannot reach past the
  // name.
  return name.size() == 1 + kPictureUuidLength + kPictureStagedSuffix.size() &&
         name.front() == '.' && name.ends_with(kPictureStagedSuffix) &&
         is_uuid_text(name.substr(1, kPictureUuidLength));
}

}  // namespace nolm::store
