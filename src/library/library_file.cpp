/*
 * Keeps the bots' saved links, files and pins in one JSON file. The operations that change it take
 * library_lock, load the whole file, change one bot's entry and write the whole file back, holding
 * the guard until the save has returned; otherwise one cycle could overwrite what another had just
 * saved. load_library and save_library take no lock themselves, so a caller that writes back what
 * it read must hold it. Targets are checked and brought to their stored form before the lock is
 * taken, and entries left empty fall away when the text is made.
 */
#include "library/library_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "base/uuid.h"
#include "json/error.h"
#include "platform/canonical_path.h"
#include "runtime/blocking.h"
#include "store/data_dir.h"
#include "store/json_file.h"

namespace nolm::library {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using bots::BotLibrary;
using bots::LibraryFile;
using bots::LibraryItem;

namespace {

std::string quoted_text(std::string_view text) {
  std::string out;
  json::append_debug_quoted(out, text);
  return out;
}

std::string not_a_link(std::string_view trimmed) {
  return "that isn't a link or a file: " + quoted_text(trimmed);
}

bool ascii_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A number from 0 to 255 with an optional leading "+".
bool octet(std::string_view part) {
  // Leading zeros go before the length test, so "+0255" becomes "255" and passes, while "0" keeps
  // its one digit. At most three digits reach stoi, which therefore cannot overflow.
  if (part.starts_with('+')) part.remove_prefix(1);
  if (!ascii_digits(part)) return false;
  while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
  return part.size() <= 3 && std::stoi(std::string(part)) <= 255;
}

// True when each part between dots is an octet. An empty part fails, so "1..2" and "1.2." are
// refused, and "1.2.3.x" fails at its last part.
bool dotted_numbers(std::string_view host) {
  size_t start = 0;
  while (true) {
    const size_t dot = host.find('.', start);
    if (!octet(host.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

asio::awaitable<Result<fs::path>> library_path() {
  auto dir_or = co_await store::resolve_data_dir();
  auto dir = CO_TRY(std::move(dir_or));
  co_return dir / "library.json";
}

std::string added_now() { return bots::format_bot_created(std::chrono::system_clock::now()); }

// Eight characters are the part of a UUID's text before its first hyphen, so an id is "l" and
// eight hex digits.
std::string new_item_id() { return "l" + to_string(new_uuid_v4()).substr(0, 8); }

// What a file target is, on the blocking pool: fine, or the refusal.
Result<> check_file_blocking(const std::string& target, const std::string& bot_folder) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    // errno is taken before any other call can change it.
    std::error_code ec(errno, std::generic_category());
    return std::unexpected("no file at " + target + ": " + ec.message());
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(target + " is a folder — file the files in it one by one");
  }
  // Both sides are resolved before they are compared, so a link that leads into docs/ is
  // recognised too. A path that cannot be resolved, such as a docs folder that does not exist, is
  // compared as it was given.
  auto resolved = platform::canonical_path(target);
  const fs::path file = resolved ? *resolved : fs::path(target);
  const fs::path docs_unresolved = fs::path(bot_folder) / "docs";
  auto docs_resolved = platform::canonical_path(docs_unresolved);
  const fs::path docs = docs_resolved ? *docs_resolved : docs_unresolved;
  // Only document types are refused here: a "docs/build.py" can still be filed, because its
  // extension is not among those of is_doc_file.
  if (bots::path_in_folder(docs.string(), file.string()) && is_doc_file(file.string())) {
    return std::unexpected(target + " is in docs/, so it is in the Library already");
  }
  return Result<>{};
}

}  // namespace

runtime::AsyncMutex& library_lock() {
  // Made on first use and never deleted, so a coroutine still running while the process exits does
  // not find the mutex destroyed.
  static auto* lock = new runtime::AsyncMutex;
  return *lock;
}

std::string library_text(const LibraryFile& library) {
  LibraryFile kept;
  for (const auto& [id, entry] : library) {
    // Looking a bot up with operator[] creates an entry for it, so unpinning for a bot that had
    // none leaves an empty one; it is dropped here.
    if (!entry.items.empty() || !entry.pinned.empty()) kept.emplace(id, entry);
  }
  if (kept.empty()) return "{}";
  return json::to_pretty_string(kept);
}

asio::awaitable<Result<LibraryFile>> load_library() {
  auto path_or = co_await library_path();
  auto path = CO_TRY(std::move(path_or));
  auto library = co_await store::read_json_file<LibraryFile>(path);
  if (!library) co_return std::unexpected(library.error().message);
  co_return std::move(*library);
}

asio::awaitable<Result<>> save_library(LibraryFile library) {
  auto path_or = co_await library_path();
  auto path = CO_TRY(std::move(path_or));
  CO_TRY_DISCARD(co_await store::write_atomic(path, library_text(library)));
  co_return Result<>{};
}

asio::awaitable<Result<bots::Bot>> library_bot(std::string bot_id) {
  auto list = co_await bots::read_bots_file();
  // An unreadable list falls through to the same refusal as an unknown id.
  if (list) {
    for (auto& bot : *list) {
      if (bot.id == bot_id) co_return std::move(bot);
    }
  }
  co_return std::unexpected(std::string("that bot is gone"));
}

Result<std::string> normalize_link(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  const auto words = split_white_space(trimmed);
  // front() is reached only when there is exactly one word; empty text and text with white space
  // inside are refused before it.
  if (trimmed.empty() || words.size() != 1 || words.front().size() != trimmed.size()) {
    return std::unexpected(not_a_link(trimmed));
  }
  if (const size_t sep = trimmed.find("://"); sep != std::string_view::npos) {
    const std::string scheme = ascii_lower(trimmed.substr(0, sep));
    if ((scheme == "http" || scheme == "https") && sep + 3 < trimmed.size()) {
      return std::string(trimmed);
    }
    return std::unexpected(std::string("only http and https links go in the library"));
  }
  const std::string_view authority = trimmed.substr(0, trimmed.find_first_of("/?#"));
  std::string_view host = authority;
  bool port = false;
  if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    // Digits must follow the last colon, which also turns away "mailto:someone" and a bare
    // "example.com:".
    if (!ascii_digits(authority.substr(colon + 1))) return std::unexpected(not_a_link(trimmed));
    host = authority.substr(0, colon);
    port = true;
  }
  if (host.empty() || (host.find('.') == std::string_view::npos && host != "localhost")) {
    return std::unexpected(not_a_link(trimmed));
  }
  // "missing.txt" is a file that is not there, not a site to guess.
  if (!port && authority.size() == trimmed.size() && is_doc_file(host)) {
    return std::unexpected(not_a_link(trimmed));
  }
  const bool plain = port || host == "localhost" || dotted_numbers(host);
  return std::string(plain ? "http://" : "https://") + std::string(trimmed);
}

bool is_doc_file(std::string_view path) {
  static constexpr std::string_view kDocs[] = {
      "md",    "markdown", "mdx", "txt",  "pdf",  "doc",  "docx", "rtf",  "odt",
      "pages", "png",      "jpg", "jpeg", "gif",  "webp", "svg",  "avif", "heic",
      "bmp",   "ico",      "mp4", "mov",  "webm", "mkv",  "m4v",  "avi"};
  const std::string name = fs::path(std::string(path)).filename().string();
  const size_t dot = name.rfind('.');
  // A leading dot names the file, it opens no extension.
  if (dot == std::string::npos || dot == 0) return false;
  // Only the last extension counts: "a.tar.pdf" is a "pdf". A name that ends in a dot has an empty
  // extension, which is not in the list.
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (ext.size() > 15 || !is_valid_utf8(ext)) return false;
  const std::string lower = ascii_lower(ext);
  return std::ranges::find(kDocs, lower) != std::end(kDocs);
}

asio::awaitable<Result<LibraryItem>> add_item(bots::Bot bot, std::string target,
                                              std::optional<std::string> title) {
  const std::string trimmed(trim_white_space(target));
  std::string kind = "link";
  std::string stored = trimmed;
  if (trimmed.starts_with('/')) {
    // The job borrows trimmed and bot.path, which stay in this coroutine's frame until the
    // co_await returns.
    auto job = [&] { return check_file_blocking(trimmed, bot.path); };
    auto checked_or = co_await runtime::spawn_blocking(job);
    // Two results are unwrapped: the inner one says whether the job ran, the outer one what the
    // check found.
    CO_TRY_VOID(CO_TRY(std::move(checked_or)));
    kind = "file";
  } else {
    auto link = CO_TRY(normalize_link(trimmed));
    stored = std::move(link);
  }
  if (title) {
    const std::string_view t = trim_white_space(*title);
    // A blank title counts as none given, so it cannot wipe the title of an item already held.
    title = t.empty() ? std::nullopt : std::optional<std::string>(t);
  }

  // Taken only after the file check, so that a slow disk there does not hold up other changes to
  // the library.
  auto guard = co_await library_lock().lock();
  auto library_or = co_await load_library();
  auto library = CO_TRY(std::move(library_or));
  BotLibrary& entry = (library)[bot.id];
  LibraryItem result;
  auto held = std::ranges::find(entry.items, stored, &LibraryItem::target);
  if (held != entry.items.end()) {
    if (title) held->title = title;
    result = *held;
  } else {
    // Only a new item meets the limit: the 200th is still added, the next refused, and an item
    // already held can be retitled in a full library.
    if (entry.items.size() >= kMaxLibraryItems) {
      co_return std::unexpected("a bot holds at most " + std::to_string(kMaxLibraryItems) +
                                " items — remove one first");
    }
    result = LibraryItem{
        .id = new_item_id(), .kind = kind, .target = stored, .title = title, .added = added_now()};
    // The list gets a copy, because the library is moved into the save while result is still to be
    // returned.
    entry.items.push_back(result);
  }
  CO_TRY_VOID(co_await save_library(std::move(library)));
  co_return result;
}

asio::awaitable<Result<LibraryItem>> remove_item(bots::Bot bot, std::string reference) {
  const std::string trimmed(trim_white_space(reference));
  // A failure here is no error: an id such as "l1a2b3c4d" has no dot and is no link, and a path
  // beginning "/" has no host. Both are then matched as typed.
  auto completed = normalize_link(trimmed);
  auto guard = co_await library_lock().lock();
  auto library_or = co_await load_library();
  auto library = CO_TRY(std::move(library_or));
  BotLibrary& entry = (library)[bot.id];
  auto it = std::ranges::find_if(entry.items, [&](const LibraryItem& item) {
    return item.id == trimmed || item.target == trimmed || (completed && item.target == *completed);
  });
  if (it == entry.items.end()) {
    co_return std::unexpected("no library item " + quoted_text(trimmed) +
                              " — `nolm bot library ls` lists them");
  }
  // Copied before the erase, which invalidates the iterator; the id is still needed for the pin
  // key and the item for the return.
  LibraryItem removed = *it;
  entry.items.erase(it);
  std::erase(entry.pinned, "item:" + removed.id);
  CO_TRY_VOID(co_await save_library(std::move(library)));
  co_return removed;
}

asio::awaitable<Result<>> set_pinned(std::string bot_id, std::string key, bool pinned) {
  auto guard = co_await library_lock().lock();
  auto library_or = co_await load_library();
  auto library = CO_TRY(std::move(library_or));
  BotLibrary& entry = (library)[bot_id];
  // Erasing first keeps a key from being listed twice and moves a repeated pin to the end: pinning
  // "a" in a, b, c gives b, c, a. The key is not checked against the items.
  std::erase(entry.pinned, key);
  if (pinned) entry.pinned.push_back(key);
  co_return co_await save_library(std::move(library));
}

asio::awaitable<Result<>> forget_bot_library(std::string bot_id) {
  auto guard = co_await library_lock().lock();
  auto library_or = co_await load_library();
  auto library = CO_TRY(std::move(library_or));
  // Erasing an id that has no entry does nothing, and the save still follows.
  library.erase(bot_id);
  co_return co_await save_library(std::move(library));
}

}  // namespace nolm::library
