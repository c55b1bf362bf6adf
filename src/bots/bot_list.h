#pragma once
// The bot list kept in "bots.json" in the data directory, the bots folder
// beside it, and the lookup of the bot a folder belongs to.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "json/codec.h"
#include "runtime/async_mutex.h"

namespace nolm::bots {

namespace asio = boost::asio;
namespace fs = std::filesystem;

struct BotAvatar {
  std::string shape;
  double hue = 0;
  friend bool operator==(const BotAvatar&, const BotAvatar&) = default;
};
// One reader for the face wherever it comes from: a command's arguments may
// give it as [shape, hue].
NOLM_JSON_RECORD(BotAvatar, "BotAvatar", field("shape", &BotAvatar::shape),
                 field("hue", &BotAvatar::hue))

struct Bot {
  std::string id;
  std::string name;
  std::string path;  // the bot's folder
  std::string created;
  std::optional<BotAvatar> avatar;
  std::optional<std::string> welcome;
  std::vector<std::string> greeting;
  std::optional<int64_t> order;
  std::optional<bool> auto_merge;
  friend bool operator==(const Bot&, const Bot&) = default;
};
// bots.json holds objects only: a bot written as an array is malformed.
NOLM_JSON_RECORD_DESC(Bot, record<Bot>("Bot", field("id", &Bot::id), field("name", &Bot::name),
                                       field("path", &Bot::path), field("created", &Bot::created),
                                       field("avatar", &Bot::avatar, kOmitNone),
                                       field("welcome", &Bot::welcome, kOmitNone),
                                       field("greeting", &Bot::greeting, kDefault | kOmitEmpty),
                                       field("order", &Bot::order, kOmitNone),
                                       field("autoMerge", &Bot::auto_merge, kOmitNone))
                               .without_array_form())

asio::awaitable<Result<fs::path>> bots_dir();
asio::awaitable<Result<fs::path>> bots_json_path();

// The list in file order; a missing or blank file is the empty list.
asio::awaitable<Result<std::vector<Bot>>> read_bots_file();

// Held by every read-modify-write of "bots.json", from its read to its
// write. Taken after a bot's own lock, before the routines' or library's.
runtime::AsyncMutex& bots_lock();

// The file's text: pretty, two-space indent, "[]" for no bots.
std::string bots_file_text(const std::vector<Bot>& bots);
// Replaces "bots.json" whole; the caller holds bots_lock.
asio::awaitable<Result<>> write_bots_file(std::vector<Bot> bots);

// A bot's `created`: UTC, "+00:00", and the fewest of 0, 3, 6 or 9
// fraction digits that hold the time exactly.
std::string format_bot_created(std::chrono::system_clock::time_point time);

// The first bot, in file order, whose folder is `folder` (same_path); none
// also when the list cannot be read.
asio::awaitable<std::optional<Bot>> bot_for_path(std::string folder);

// The path's components: "/" for a leading slash, then the names between
// slashes (so doubled and trailing slashes make no difference).
std::vector<std::string_view> path_components(std::string_view path);
// Whether `path` lies in `folder`: the folder's components lead the path's,
// whole components compared; a path lies in itself.
bool path_in_folder(std::string_view folder, std::string_view path);
// The first bot, in file order, whose folder holds `path`; none also when
// the list cannot be read.
asio::awaitable<std::optional<Bot>> bot_containing_path(std::string path);

// The whole file as text; empty when it is missing, unreadable or not UTF-8.
std::string read_text_or_empty_blocking(const fs::path& path);
asio::awaitable<std::string> read_text_or_empty(fs::path path);

}  // namespace nolm::bots
