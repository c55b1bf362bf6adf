/*
 * Builds a bot's library listing from its stored items and pins and from the documents found under
 * its "docs" folder. The stored entry is read under the library lock, and the slower file checks
 * and folder walk then run on a blocking thread without it. Documents are sorted newest first and
 * cut to the limit before titles are read, which bounds how many files are opened. Files and
 * folders that cannot be read are left out and do not make the listing fail.
 */
#include "library/docs_listing.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "base/unicode.h"
#include "base/utf8.h"
#include "library/library_file.h"
#include "runtime/blocking.h"

namespace nolm::library {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

std::string modified_text(const struct stat& st) {
  const auto since =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return bots::format_bot_created(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since)));
}

// Nanoseconds since the epoch, used for sorting: 2 s and 5 ns give 2000000005, so files changed
// within the same second still have an order.
int64_t modified_count(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Lowers ASCII letters only, so "NOTES.MD" matches whatever the locale is.
bool ends_with_md(std::string_view rel) {
  if (rel.size() < 3) return false;
  std::string tail(rel.substr(rel.size() - 3));
  for (char& c : tail) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return tail == ".md";
}

// Advances by whole UTF-8 characters, so the cut never falls inside one; `limit` counts characters
// and not bytes.
std::string first_chars(std::string_view text, size_t limit) {
  size_t at = 0;
  for (size_t count = 0; at < text.size() && count < limit; ++count)
    at += utf8_step(text, at).length;
  return std::string(text.substr(0, at));
}

// Files still there; a link item is never checked.
std::vector<bots::LibraryItem> present_items_blocking(std::vector<bots::LibraryItem> items) {
  // stat follows symbolic links, so an item whose link points nowhere is dropped like a missing
  // file.
  std::erase_if(items, [](const bots::LibraryItem& item) {
    struct stat st {};
    return item.kind == "file" && ::stat(item.target.c_str(), &st) != 0;
  });
  return items;
}

}  // namespace

// Walks with its own stack instead of recursion. The order of the result depends on the file
// system and the stack, so callers that need an order must sort by the count in each pair.
std::vector<std::pair<int64_t, bots::LibraryDoc>> walk_docs(const fs::path& docs) {
  std::vector<std::pair<int64_t, bots::LibraryDoc>> found;
  struct Folder {
    fs::path path;
    std::string rel;  // "" for docs itself, else "a/b"
    int depth;
  };
  std::vector<Folder> stack{{docs, "", 0}};
  while (!stack.empty()) {
    Folder folder = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder.path, ec);
    // A bot without a "docs" folder ends up here and gets an empty list.
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path entry = it->path();
      const std::string name = utf8_lossy(entry.filename().native());
      // Leaves out hidden files, and hidden folders with everything below them.
      if (name.starts_with('.')) continue;
      std::error_code type_ec;
      // Does not follow symbolic links: a link to a folder is not entered, which rules out endless
      // loops, and a link to a file fails the regular-file test below.
      const fs::file_status status = it->symlink_status(type_ec);
      if (type_ec) continue;
      const std::string rel = folder.rel.empty() ? name : folder.rel + "/" + name;
      if (fs::is_directory(status)) {
        // docs itself has depth 0, and folders down to kDocsDepth inclusive are entered.
        if (folder.depth + 1 <= kDocsDepth) stack.push_back({entry, rel, folder.depth + 1});
        continue;
      }
      if (!fs::is_regular_file(status) || !is_doc_file(name)) continue;
      struct stat st {};
      // The file may have vanished since its type was read; then it is skipped.
      if (::lstat(entry.c_str(), &st) != 0) continue;
      found.push_back({modified_count(st), bots::LibraryDoc{.path = utf8_lossy(entry.native()),
                                                            .rel = rel,
                                                            .title = std::nullopt,
                                                            .modified = modified_text(st)}});
    }
  }
  return found;
}

// Takes the first line beginning with "# ", so "## Part" is passed over and "#  Setup guide "
// gives "Setup guide". A heading further in than kTitleBytes is not found.
std::optional<std::string> doc_title(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(kTitleBytes, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer sets the end and fail bits, which is normal here; only `bad`
  // means a read error. gcount below gives the bytes actually read.
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<size_t>(in.gcount()));
  const std::string text = utf8_lossy(bytes);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(start, end - start);
    if (line.starts_with("# ")) {
      const std::string_view rest = trim_white_space(line.substr(2));
      // An empty first heading ends the search; later headings are not tried.
      if (rest.empty()) return std::nullopt;
      return first_chars(rest, kTitleChars);
    }
    start = end + 1;
  }
  return std::nullopt;
}

asio::awaitable<Result<bots::LibraryListing>> library_listing(bots::Bot bot) {
  bots::BotLibrary entry;
  {
    // Taken before loading and released at the end of this block, so the folder walk does not hold
    // up other users of the library.
    auto guard = co_await library_lock().lock();
    auto library_or = co_await load_library();
    auto library = CO_TRY(std::move(library_or));
    // A bot with no stored entry keeps the default one and still has its docs listed.
    if (auto it = library.find(bot.id); it != library.end()) entry = std::move(it->second);
  }
  // Captures by reference, which works because this coroutine stays suspended, with `bot` and
  // `entry` alive, until the job has finished. The job moves out of `entry`, so it can run only
  // once.
  auto job = [&] {
    bots::LibraryListing listing;
    listing.items = present_items_blocking(std::move(entry.items));
    auto docs = walk_docs(fs::path(bot.path) / "docs");
    std::ranges::sort(docs, [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first > b.first;
      // Equal times are ordered by relative path, so the listing does not change between calls.
      return a.second.rel < b.second.rel;
    });
    if (docs.size() > kMaxListedDocs) docs.resize(kMaxListedDocs);
    for (auto& [count, doc] : docs) {
      // Only Markdown files are opened for a title; other documents keep an empty one.
      if (ends_with_md(doc.rel)) doc.title = doc_title(doc.path);
      listing.docs.push_back(std::move(doc));
    }
    listing.pinned = std::move(entry.pinned);
    return listing;
  };
  auto listing_or = co_await runtime::spawn_blocking(job);
  auto listing = CO_TRY(std::move(listing_or));
  co_return std::move(listing);
}

}  // namespace nolm::library
