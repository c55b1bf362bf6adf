#include "bots/bot_list.h"

#include "bots/session_notes.h"
#include "runtime/blocking.h"
#include "store/data_dir.h"
#include "store/json_file.h"

namespace nolm::bots {

asio::awaitable<Result<fs::path>> bots_dir() {
  auto dir = co_await store::resolve_data_dir();
  if (!dir) co_return std::unexpected(dir.error());
  co_return *dir / "bots";
}

asio::awaitable<Result<fs::path>> bots_json_path() {
  auto dir = co_await store::resolve_data_dir();
  if (!dir) co_return std::unexpected(dir.error());
  co_return *dir / "bots.json";
}

asio::awaitable<Result<std::vector<Bot>>> read_bots_file() {
  auto path = co_await bots_json_path();
  if (!path) co_return std::unexpected(path.error());
  auto list = co_await store::read_json_file<std::vector<Bot>>(*path);
  if (!list) co_return std::unexpected(list.error().message);
  co_return std::move(*list);
}

asio::awaitable<std::optional<Bot>> bot_for_path(std::string folder) {
  auto list = co_await read_bots_file();
  if (!list) co_return std::nullopt;
  for (auto& bot : *list) {
    if (same_path(bot.path, folder)) co_return std::move(bot);
  }
  co_return std::nullopt;
}

std::string read_text_or_empty_blocking(const fs::path& path) {
  auto text = store::read_text_blocking(path);
  if (!text || !*text) return {};
  return std::move(**text);
}

asio::awaitable<std::string> read_text_or_empty(fs::path path) {
  auto job = [&path] { return read_text_or_empty_blocking(path); };
  auto text = co_await runtime::spawn_blocking(job);
  co_return text ? std::move(*text) : std::string();
}

}  // namespace nolm::bots
