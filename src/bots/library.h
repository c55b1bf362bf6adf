#pragma once
// A bot's library: the items and pins "library.json" keeps per bot id, and
// the "list_library" answer that joins them with the documents of the bot's
// docs folder. Records only; src/library files, pins and lists them.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.h"

namespace nolm::bots {

struct LibraryItem {
  std::string id;
  std::string kind;  // "link" or "file"
  std::string target;
  std::optional<std::string> title;
  std::string added;
  friend bool operator==(const LibraryItem&, const LibraryItem&) = default;
};
NOLM_JSON_RECORD(LibraryItem, "LibraryItem", field("id", &LibraryItem::id),
                 field("kind", &LibraryItem::kind), field("target", &LibraryItem::target),
                 field("title", &LibraryItem::title, kOmitNone),
                 field("added", &LibraryItem::added))

// One bot's entry of "library.json": its items oldest first and its pin keys
// ("item:{id}" or "doc:{rel}") in pinning order. Keys this version does not
// know are kept.
struct BotLibrary {
  std::vector<LibraryItem> items;
  std::vector<std::string> pinned;
  nlohmann::json extra;
  friend bool operator==(const BotLibrary&, const BotLibrary&) = default;
};
NOLM_JSON_RECORD_DESC(BotLibrary,
                      record<BotLibrary>("BotLibrary", field("items", &BotLibrary::items, kDefault),
                                         field("pinned", &BotLibrary::pinned, kDefault))
                          .keep_unknown(&BotLibrary::extra))

// "library.json": one object keyed by bot id.
using LibraryFile = std::map<std::string, BotLibrary>;

// A document of the bot's docs folder: its full path, its path below docs
// joined with "/", the first "# " heading of a Markdown file.
struct LibraryDoc {
  std::string path;
  std::string rel;
  std::optional<std::string> title;
  std::string modified;
  friend bool operator==(const LibraryDoc&, const LibraryDoc&) = default;
};
NOLM_JSON_RECORD(LibraryDoc, "LibraryDoc", field("path", &LibraryDoc::path),
                 field("rel", &LibraryDoc::rel), field("title", &LibraryDoc::title, kOmitNone),
                 field("modified", &LibraryDoc::modified))

// The answer of "list_library": documents newest first, the saved items
// whose files still exist, and the pins as stored.
struct LibraryListing {
  std::vector<LibraryDoc> docs;
  std::vector<LibraryItem> items;
  std::vector<std::string> pinned;
  friend bool operator==(const LibraryListing&, const LibraryListing&) = default;
};
NOLM_JSON_RECORD(LibraryListing, "LibraryListing", field("docs", &LibraryListing::docs),
                 field("items", &LibraryListing::items), field("pinned", &LibraryListing::pinned))

}  // namespace nolm::bots
