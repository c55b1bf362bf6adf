#pragma once
// A bot's library as it is shown: its saved items whose files still exist,
// its pins, and the documents of its docs folder, read afresh each time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "bots/bot_list.h"
#include "bots/library.h"

namespace nolm::library {

inline constexpr size_t kMaxListedDocs = 500;
inline constexpr int kDocsDepth = 3;         // folders read below docs
inline constexpr size_t kTitleBytes = 4096;  // read of a Markdown file
inline constexpr size_t kTitleChars = 120;

// The documents below `docs`, three folder levels down at most; dot names
// and links skipped; each with its mtime in nanoseconds, for ordering, and
// no title yet. Blocking; every failure leaves out what it touched.
std::vector<std::pair<int64_t, bots::LibraryDoc>> walk_docs(const std::filesystem::path& docs);
// The rest of the file's first line that begins "# ", trimmed, cut to 120
// characters, from its first 4096 bytes. Blocking.
std::optional<std::string> doc_title(const std::filesystem::path& path);

// "could not open/parse {}" of "library.json" is its only failure.
boost::asio::awaitable<Result<bots::LibraryListing>> library_listing(bots::Bot bot);

}  // namespace nolm::library
