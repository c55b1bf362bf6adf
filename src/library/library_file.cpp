#include "library/library_file.h"

#include <nlohmann/json.hpp>

#include "store/data_dir.h"
#include "store/json_file.h"

namespace nolm::library {

namespace {

// An entry holding only empty lists keeps nothing worth a key.
bool all_lists_empty(const nlohmann::json& entry) {
  if (!entry.is_object()) return false;
  for (const auto& [key, value] : entry.items()) {
    if (!value.is_array() || !value.empty()) return false;
  }
  return true;
}

}  // namespace

runtime::AsyncMutex& library_lock() {
  static auto* lock = new runtime::AsyncMutex;
  return *lock;
}

boost::asio::awaitable<Result<>> forget_bot_library(std::string bot_id) {
  auto guard = co_await library_lock().lock();
  auto dir = co_await store::resolve_data_dir();
  if (!dir) co_return std::unexpected(dir.error());
  const auto path = *dir / "library.json";
  auto library = co_await store::read_json_file<nlohmann::json>(path);
  if (!library) co_return std::unexpected(library.error().message);
  if (library->is_null()) co_return Result<>{};
  if (!library->is_object()) {
    co_return std::unexpected(store::with_parse_context(path, "invalid type: not an object"));
  }
  const size_t before = library->size();
  library->erase(bot_id);
  for (auto it = library->begin(); it != library->end();) {
    it = all_lists_empty(*it) ? library->erase(it) : std::next(it);
  }
  if (library->size() == before) co_return Result<>{};
  const std::string text = library->empty() ? "{}" : store::pretty_json(*library);
  auto written = co_await store::write_atomic(path, text);
  if (!written) co_return std::unexpected(written.error());
  co_return Result<>{};
}

}  // namespace nolm::library
