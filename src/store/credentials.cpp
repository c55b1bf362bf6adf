/*
 * Keeps named string credentials as one JSON object in a file of the data directory. Readers take
 * no lock and parse the file anew on each call. store_credential reads the whole object, changes
 * one entry and writes everything back, holding an in-process lock and a file lock throughout so
 * that two changes cannot lose each other's entries. File work runs as blocking jobs that the
 * coroutines await. A damaged file is an error to readers, while a store sets a copy aside and
 * starts from an empty object.
 */
#include "store/credentials.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/log.h"

#include "json/writer.h"
#include "runtime/async_mutex.h"
#include "runtime/blocking.h"
#include "store/data_dir.h"
#include "store/json_file.h"
#include "store/utilities.h"

namespace nolm::store {

namespace {

constexpr const char* kFile = "credentials.json";

runtime::AsyncMutex& credentials_lock() {
  static auto* m = new runtime::AsyncMutex();
  return *m;
}

// Tells two failures apart: a file that could not be read must not be replaced, while a damaged
// one may be once a copy is kept.
struct Unreadable {
  std::string message;
  bool damaged = false;  // read, but not an object of strings
};

// The file's object; an empty one for a missing or blank file.
std::expected<nlohmann::json, Unreadable> read_object(const fs::path& path) {
  auto text = read_text_blocking(path);
  if (!text) return std::unexpected(Unreadable{text.error().message});
  if (!*text || is_blank(**text)) return nlohmann::json::object();
  // With exceptions off, bad syntax gives a discarded value, which is not an object, so it takes
  // the same path as a wrong shape. {"a": 1} counts as damaged, {} does not.
  auto parsed = nlohmann::json::parse(**text, nullptr, false);
  const bool strings = parsed.is_object() && std::ranges::all_of(parsed.items(), [](auto item) {
                         return item.value().is_string();
                       });
  if (!strings)
    return std::unexpected(
        Unreadable{with_parse_context(path, "not a JSON object of strings"), true});
  return parsed;
}

}  // namespace

// Replaces the whole file, so names absent from the map are gone afterwards. It takes no lock
// itself; a caller that reads, changes and writes back must hold the locks.
Result<> write_credentials_file(const fs::path& path,
                                const std::map<std::string, std::string>& credentials) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [name, value] : credentials) object[name] = value;
  auto written = write_atomic_sync(path, json::dump(object, true));
  if (!written)
    return std::unexpected(with_cause("could not write the credentials file", written.error()));
  return {};
}

asio::awaitable<Result<std::map<std::string, std::string>>> read_credentials() {
  auto dir_or = co_await resolve_data_dir();
  auto dir = CO_TRY(std::move(dir_or));
  fs::path path = dir / kFile;
  // Borrows the path from the coroutine's frame, which stays alive because the job is awaited
  // below.
  auto job = [&path]() -> Result<std::map<std::string, std::string>> {
    auto object = read_object(path);
    if (!object) return std::unexpected(object.error().message);
    std::map<std::string, std::string> out;
    for (auto& [name, value] : object->items()) out.emplace(name, value.get<std::string>());
    return out;
  };
  auto done_or = co_await runtime::spawn_blocking(std::move(job));
  auto done = CO_TRY(std::move(done_or));
  co_return std::move(done);
}

asio::awaitable<Result<std::optional<std::string>>> read_credential(std::string key) {
  auto dir_or = co_await resolve_data_dir();
  auto dir = CO_TRY(std::move(dir_or));
  fs::path path = dir / kFile;
  auto job = [&path, &key]() -> Result<std::optional<std::string>> {
    // The whole object is checked first, so a non-string value under another name fails this
    // lookup too.
    auto object = read_object(path);
    if (!object) return std::unexpected(object.error().message);
    auto it = object->find(key);
    // A name that is not there is a success with an empty optional; only a file that cannot be
    // used is an error.
    if (it == object->end() || !it->is_string()) return std::optional<std::string>{};
    return std::optional<std::string>(it->get<std::string>());
  };
  auto found_or = co_await runtime::spawn_blocking(std::move(job));
  auto found = CO_TRY(std::move(found_or));
  co_return std::move(found);
}

asio::awaitable<Result<fs::path>> credentials_path() {
  // Creates the directory if needed, where the readers only resolve it.
  auto dir = co_await ensure_data_dir();
  if (!dir) co_return std::unexpected(with_cause("could not open the Nolm directory", dir.error()));
  co_return *dir / kFile;
}

asio::awaitable<Result<>> store_credential(std::string key, std::optional<std::string> value) {
  // Taken before the file lock, and both are held until the coroutine returns, so the read and the
  // write below act as one step for other stores.
  auto guard = co_await credentials_lock().lock();
  auto path_or = co_await credentials_path();
  auto path = CO_TRY(std::move(path_or));
  auto file_lock = co_await lock_store_file(kFile);
  if (!file_lock) co_return std::unexpected(file_lock.error());
  auto job = [&path, &key, &value]() -> Result<> {
    auto object = read_object(path);
    // Handled before the general failure below. If the copy cannot be made, the store stops here
    // and the damaged file is not overwritten.
    if (!object && object.error().damaged) {
      log_line("[credentials read err] " + log_safe(object.error().message));
      // Kept beside itself (0600, it may hold secrets) before the store
      // starts afresh.
      if (auto kept = keep_damaged_copy_blocking(path); !kept) return kept;
      object = nlohmann::json::object();
    }
    // What is left is a file that could not be read at all; it stays untouched, since writing now
    // would drop the entries it may hold.
    if (!object) return std::unexpected(object.error().message);
    std::map<std::string, std::string> credentials;
    for (auto& [name, stored] : object->items())
      credentials.emplace(name, stored.get<std::string>());
    auto it = credentials.find(key);
    // No value means remove, while an empty string is stored like any other. Setting the value
    // already there, or removing an absent name, returns without a write.
    if (value) {
      if (it != credentials.end() && it->second == *value) return Result<>{};
      credentials[key] = *value;
    } else {
      if (it == credentials.end()) return Result<>{};
      credentials.erase(it);
    }
    return write_credentials_file(path, credentials);
  };
  auto done_or = co_await runtime::spawn_blocking(std::move(job));
  auto done = CO_TRY(std::move(done_or));
  co_return std::move(done);
}

}  // namespace nolm::store
