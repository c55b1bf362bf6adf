#include "settings/settings.h"

#include "base/log.h"
#include "base/uuid.h"
#include "runtime/async_mutex.h"
#include "store/data_dir.h"
#include "store/json_file.h"

namespace nolm::settings {

namespace {

runtime::AsyncMutex& settings_lock() {
  static auto* lock = new runtime::AsyncMutex();
  return *lock;
}

}  // namespace

asio::awaitable<store::ReadResult<AppSettings>> read_settings(fs::path dir) {
  co_return co_await store::read_json_file<AppSettings>(store::settings_path(dir));
}

asio::awaitable<AppSettings> load_settings() {
  auto dir = co_await store::ensure_data_dir();
  if (!dir) {
    log_line("[settings read err] " + log_safe(dir.error()));
    co_return AppSettings{};
  }
  auto read = co_await read_settings(*dir);
  if (!read) {
    log_line("[settings read err] " + log_safe(read.error().message));
    co_return AppSettings{};
  }
  co_return std::move(*read);
}

asio::awaitable<FaultResult<>> save_settings(fs::path dir, AppSettings settings) {
  auto written = co_await store::write_atomic(
      store::settings_path(dir), store::pretty_json(settings), store::Durability::Synced);
  CO_TRY_DISCARD(std::move(written));
  co_return FaultResult<>{};
}

// The mutex first, the lock file second; they are released the other way
// round (destruction order), so one task at a time waits on the file. An
// update whose lock file cannot be taken fails: unguarded, it could undo
// another process's change.
namespace {

// The update sequence; `change` says whether anything is to be written.
// Each failure keeps its own message apart from its causes.
asio::awaitable<FaultResult<AppSettings>> update_settings_if(
    std::move_only_function<bool(AppSettings&)> change) {
  auto guard = co_await settings_lock().lock();
  auto file_lock = co_await store::lock_store_file("settings.json");
  if (!file_lock) co_return std::unexpected(std::move(file_lock).error());
  auto dir_or = co_await store::ensure_data_dir();
  if (!dir_or) co_return std::unexpected(Fault(std::move(dir_or).error()));
  const fs::path dir = std::move(*dir_or);
  auto read = co_await read_settings(dir);
  if (!read && read.error().damaged()) {
    // The update starts from the defaults; what the file held is kept
    // beside it first, and is never replaced unless it was.
    log_line("[settings read err] " + log_safe(read.error().message));
    CO_TRY_VOID(co_await store::keep_damaged_copy(store::settings_path(dir)));
    read = AppSettings{};
  }
  if (!read) co_return std::unexpected(read.error().fault());
  AppSettings settings = std::move(*read);
  if (!change(settings)) co_return settings;
  CO_TRY_VOID(co_await save_settings(dir, settings));
  co_return settings;
}

}  // namespace

asio::awaitable<FaultResult<AppSettings>> update_settings(Change change) {
  co_return co_await update_settings_if([&change](AppSettings& s) {
    change(s);
    return true;
  });
}

asio::awaitable<std::optional<std::string>> install_id() {
  AppSettings current = co_await load_settings();
  if (current.installId) co_return current.installId;
  // Read again under both locks: of two first events, the second finds the
  // id the first one wrote and keeps it without writing.
  auto updated = co_await update_settings_if([](AppSettings& s) {
    if (s.installId) return false;
    s.installId = to_string(new_uuid_v4());
    return true;
  });
  if (!updated) {
    log_line("[settings write err] install id not persisted: " + log_safe(updated.error().text));
    co_return std::nullopt;
  }
  co_return updated->installId;
}

}  // namespace nolm::settings
