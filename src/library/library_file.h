#pragma once
// "library.json": one object keyed by bot id, each value the bot's saved
// links and files and its pin keys, under the one library_lock. Adding,
// removing and pinning are read-modify-write cycles of the whole file.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "bots/bot_list.h"
#include "bots/library.h"
#include "runtime/async_mutex.h"

namespace nolm::library {

inline constexpr size_t kMaxLibraryItems = 200;

// Held by every read-modify-write of "library.json", from its read to its
// write; taken after bots_lock.
runtime::AsyncMutex& library_lock();

// The file's text: pretty, two-space indent, without the entries that hold
// no item and no pin ("{}" when none is left).
std::string library_text(const bots::LibraryFile& library);
// A missing or blank file reads as no entries; "could not open {}" and
// "could not parse {}" otherwise, the file left as it was.
boost::asio::awaitable<Result<bots::LibraryFile>> load_library();
boost::asio::awaitable<Result<>> save_library(bots::LibraryFile library);

// The bot with exactly this id; "that bot is gone" also when "bots.json"
// cannot be read.
boost::asio::awaitable<Result<bots::Bot>> library_bot(std::string bot_id);

// A typed web link checked and given its scheme: http(s) links as typed, a
// bare address "https://" or, for localhost, a port or a dotted IPv4
// address, "http://".
Result<std::string> normalize_link(std::string_view text);
// Whether the file's extension is one of the documents' (ASCII case ignored).
bool is_doc_file(std::string_view path);

// Files the target for the bot: a path beginning "/" is a file that must
// exist and be no folder (nor a document of the bot's docs folder, which is
// listed already); anything else is a link. A target the bot holds already
// is not filed twice: a given title retitles it.
boost::asio::awaitable<Result<bots::LibraryItem>> add_item(bots::Bot bot, std::string target,
                                                           std::optional<std::string> title);
// By id, by target, or by an address that completes to the target; the
// item's pin goes with it.
boost::asio::awaitable<Result<bots::LibraryItem>> remove_item(bots::Bot bot, std::string reference);
// Unpins every equal key, then pins it last when `pinned`.
boost::asio::awaitable<Result<>> set_pinned(std::string bot_id, std::string key, bool pinned);
// Empties the bot's entry, which the save then drops; the file is rewritten
// even when the bot had none. Called when the bot is removed.
boost::asio::awaitable<Result<>> forget_bot_library(std::string bot_id);

}  // namespace nolm::library
