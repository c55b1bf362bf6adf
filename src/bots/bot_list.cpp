/*
 * Reads and replaces the bot list on disk and finds the bot that owns a path. Lookups read the
 * file afresh each time, without a lock or a cache, and treat a failed read as no bot, whereas
 * read_bots_file passes the error on. A change needs bots_lock from read_bots_file through
 * write_bots_file, because the write replaces the whole list and would undo a change made in
 * between.
 */
#include "bots/bot_list.h"

#include <algorithm>
#include <cstdio>

#include "bots/session_notes.h"
#include "runtime/blocking.h"
#include "store/data_dir.h"
#include "store/json_file.h"

namespace nolm::bots {

asio::awaitable<Result<fs::path>> bots_dir() {
  auto dir_or = co_await store::resolve_data_dir();
  auto dir = CO_TRY(std::move(dir_or));
  co_return dir / "bots";
}

asio::awaitable<Result<fs::path>> bots_json_path() {
  auto dir_or = co_await store::resolve_data_dir();
  auto dir = CO_TRY(std::move(dir_or));
  co_return dir / "bots.json";
}

asio::awaitable<Result<std::vector<Bot>>> read_bots_file() {
  auto path_or = co_await bots_json_path();
  auto path = CO_TRY(std::move(path_or));
  auto list = co_await store::read_json_file<std::vector<Bot>>(path);
  if (!list) co_return std::unexpected(list.error().message);
  co_return std::move(*list);
}

runtime::AsyncMutex& bots_lock() {
  static auto* lock = new runtime::AsyncMutex;
  return *lock;
}

std::string bots_file_text(const std::vector<Bot>& bots) {
  if (bots.empty()) return "[]";
  return json::to_pretty_string(bots);
}

asio::awaitable<Result<>> write_bots_file(std::vector<Bot> bots) {
  auto path_or = co_await bots_json_path();
  auto path = CO_TRY(std::move(path_or));
  CO_TRY_DISCARD(co_await store::write_atomic(path, bots_file_text(bots)));
  co_return Result<>{};
}

std::string format_bot_created(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Flooring keeps the fraction from 0 to 999999999 even before 1970: a quarter second before the
  // epoch is second -1 plus 750000000 ns.
  const auto nanos = duration_cast<nanoseconds>(time.time_since_epoch());
  auto seconds = floor<std::chrono::seconds>(nanos);
  const int64_t fraction = (nanos - seconds).count();
  const sys_days day = floor<days>(sys_seconds(seconds));
  const year_month_day date(day);
  const hh_mm_ss clock(sys_seconds(seconds) - day);
  char head[32];
  std::snprintf(head, sizeof head, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  std::string out = head;
  if (fraction != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(fraction));
    // Trailing zeros go in groups of three: 120000000 is written as "120", 123450000 as "123450".
    size_t keep = 9;
    while (keep > 3 && std::string_view(digits + keep - 3, 3) == "000") keep -= 3;
    out += '.';
    out.append(digits, keep);
  }
  out += "+00:00";
  return out;
}

// "/a//b/" gives "/", "a", "b". The parts are views into `path`, whose text must outlive them; "."
// and ".." are kept as ordinary names.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') out.push_back("/");
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (end > at) out.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool path_in_folder(std::string_view folder, std::string_view path) {
  const auto outer = path_components(folder);
  const auto inner = path_components(path);
  // "/bots/a" holds "/bots/a/x" but not "/bots/ab". The size test must come first, since
  // std::equal reads as many parts from `inner` as `outer` has.
  return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

asio::awaitable<std::optional<Bot>> bot_containing_path(std::string path) {
  auto list = co_await read_bots_file();
  if (!list) co_return std::nullopt;
  for (auto& bot : *list) {
    if (path_in_folder(bot.path, path)) co_return std::move(bot);
  }
  co_return std::nullopt;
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
  // A failed read and a read without text both end as an empty string, so callers cannot tell them
  // from an empty file.
  if (!text || !*text) return {};
  return std::move(**text);
}

asio::awaitable<std::string> read_text_or_empty(fs::path path) {
  // The job borrows `path` from this coroutine's frame, which stays suspended at the co_await
  // until the result is back.
  auto job = [&path] { return read_text_or_empty_blocking(path); };
  auto text = co_await runtime::spawn_blocking(job);
  co_return text ? std::move(*text) : std::string();
}

}  // namespace nolm::bots
