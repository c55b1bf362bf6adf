#include "store/credentials.h"

#include <nlohmann/json.hpp>

#include "json/writer.h"
#include "runtime/async_mutex.h"
#include "runtime/blocking.h"
#include "store/data_dir.h"
#include "store/json_file.h"

namespace nolm::store {

namespace {

constexpr const char* kFile = "credentials.json";

runtime::AsyncMutex& credentials_lock() {
  static auto* m = new runtime::AsyncMutex();
  return *m;
}

// The file's object; an empty one for a missing or blank file.
Result<nlohmann::json> read_object(const fs::path& path) {
  auto text = read_text_blocking(path);
  if (!text) return std::unexpected(text.error().message);
  if (!*text || is_blank(**text)) return nlohmann::json::object();
  auto parsed = nlohmann::json::parse(**text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object())
    return std::unexpected(with_parse_context(path, "not a JSON object"));
  return parsed;
}

}  // namespace

asio::awaitable<Result<std::optional<std::string>>> read_credential(std::string key) {
  auto dir = co_await resolve_data_dir();
  if (!dir) co_return std::unexpected(dir.error());
  fs::path path = *dir / kFile;
  auto job = [&path, &key]() -> Result<std::optional<std::string>> {
    auto object = read_object(path);
    if (!object) return std::unexpected(object.error());
    auto it = object->find(key);
    if (it == object->end() || !it->is_string()) return std::optional<std::string>{};
    return std::optional<std::string>(it->get<std::string>());
  };
  auto found = co_await runtime::spawn_blocking(std::move(job));
  if (!found) co_return std::unexpected(found.error());
  co_return std::move(*found);
}

asio::awaitable<Result<>> store_credential(std::string key, std::optional<std::string> value) {
  auto guard = co_await credentials_lock().lock();
  auto dir = co_await ensure_data_dir();
  if (!dir) co_return std::unexpected(dir.error());
  auto file_lock = co_await lock_store_file(kFile);
  if (!file_lock) co_return std::unexpected(file_lock.error());
  fs::path path = *dir / kFile;
  auto job = [&path, &key, &value]() -> Result<> {
    auto object = read_object(path);
    if (!object) return std::unexpected(object.error());
    auto it = object->find(key);
    if (value) {
      if (it != object->end() && it->is_string() && it->get<std::string>() == *value)
        return Result<>{};
      (*object)[key] = *value;
    } else {
      if (it == object->end()) return Result<>{};
      object->erase(it);
    }
    return write_synced(path, json::dump(*object, true));
  };
  auto done = co_await runtime::spawn_blocking(std::move(job));
  if (!done) co_return std::unexpected(done.error());
  co_return std::move(*done);
}

}  // namespace nolm::store
