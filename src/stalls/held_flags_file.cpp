#include "stalls/held_flags_file.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "events/event_sink.h"
#include "runtime/async_mutex.h"
#include "store/data_dir.h"
#include "store/json_file.h"

namespace nolm::stalls {

namespace {

namespace fs = std::filesystem;

runtime::AsyncMutex& held_flags_lock() {
  static auto* lock = new runtime::AsyncMutex();
  return *lock;
}

struct HeldFile {
  fs::path path;
  std::vector<Held> entries;
};

asio::awaitable<Result<HeldFile>> read_held() {
  auto dir = co_await store::resolve_data_dir();
  if (!dir) co_return std::unexpected(dir.error());
  fs::path path = *dir / "held-flags.json";
  auto read = co_await store::read_json_file<std::vector<Held>>(path);
  if (!read) co_return std::unexpected(read.error().message);
  co_return HeldFile{std::move(path), std::move(*read)};
}

// The in-process lock, then the lock file, so other processes keep out too.
struct Locked {
  runtime::AsyncMutex::Guard guard;
  store::StoreLock file;
};
asio::awaitable<Result<Locked>> lock_held() {
  auto guard = co_await held_flags_lock().lock();
  auto file = co_await store::lock_store_file("held-flags.json");
  if (!file) co_return std::unexpected(file.error());
  co_return Locked{std::move(guard), std::move(*file)};
}

}  // namespace

asio::awaitable<Result<std::vector<Held>>> load_held_flags() {
  auto file = co_await read_held();
  if (!file) co_return std::unexpected(file.error());
  co_return std::move(file->entries);
}

asio::awaitable<Result<Held>> hold_session_flags(Held held) {
  auto locked = co_await lock_held();
  if (!locked) co_return std::unexpected(locked.error());
  auto file = co_await read_held();
  if (!file) co_return std::unexpected(file.error());
  std::erase_if(file->entries, [&](const Held& h) { return h.session_id == held.session_id; });
  file->entries.push_back(held);
  if (auto written = co_await store::write_json_file(file->path, file->entries); !written)
    co_return std::unexpected(written.error());
  co_return held;
}

asio::awaitable<Result<std::optional<Held>>> drop_held_entry(std::string session_id) {
  auto locked = co_await lock_held();
  if (!locked) co_return std::unexpected(locked.error());
  auto file = co_await read_held();
  if (!file) co_return std::unexpected(file.error());
  std::optional<Held> removed;
  for (const auto& h : file->entries) {
    if (h.session_id == session_id) removed = h;
  }
  if (!removed) co_return std::optional<Held>{};
  std::erase_if(file->entries, [&](const Held& h) { return h.session_id == session_id; });
  if (auto written = co_await store::write_json_file(file->path, file->entries); !written)
    co_return std::unexpected(written.error());
  co_return removed;
}

asio::awaitable<void> announce_held_flags(events::EventSink& sink) {
  auto entries = co_await load_held_flags();
  nlohmann::json list = nlohmann::json::array();
  if (entries) {
    for (const auto& h : *entries) list.push_back(json::to_json(h));
  }
  sink.emit("held_flags_changed", list);
}

asio::awaitable<Result<BringBack>> bring_back_after_send(Held held) {
  auto locked = co_await lock_held();
  if (!locked) co_return std::unexpected(locked.error());
  auto file = co_await read_held();
  if (!file) co_return std::unexpected(file.error());
  auto same = [&](const Held& h) { return h.session_id == held.session_id && h.at == held.at; };
  if (std::ranges::none_of(file->entries, same)) co_return BringBack::Nothing;
  std::erase_if(file->entries, same);
  if (auto written = co_await store::write_json_file(file->path, file->entries); !written)
    co_return std::unexpected(written.error());
  co_return BringBack::Removed;
}

}  // namespace nolm::stalls
