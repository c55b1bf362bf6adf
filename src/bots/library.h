#pragma once
// A bot's library: the items "library.json" keeps under "items" (pretty
// form) and the "list_library" answer around them. Records only; filing
// and pinning come with the library.

#include <optional>
#include <string>
#include <vector>

#include "json/codec.h"

namespace nolm::bots {

struct LibraryItem {
  std::string id;
  std::string kind;
  std::string target;
  std::optional<std::string> title;
  std::string added;
  friend bool operator==(const LibraryItem&, const LibraryItem&) = default;
};
NOLM_JSON_RECORD(LibraryItem, "LibraryItem", field("id", &LibraryItem::id),
                 field("kind", &LibraryItem::kind), field("target", &LibraryItem::target),
                 field("title", &LibraryItem::title, kOmitNone),
                 field("added", &LibraryItem::added))

// "library.json"; keys this version does not know are kept.
struct LibraryFile {
  std::vector<LibraryItem> items;
  nlohmann::json extra;
  friend bool operator==(const LibraryFile&, const LibraryFile&) = default;
};
NOLM_JSON_RECORD_DESC(LibraryFile,
                      record<LibraryFile>("LibraryFile",
                                          field("items", &LibraryFile::items, kDefault))
                          .keep_unknown(&LibraryFile::extra))

// The answer of "list_library": the pinned items' ids, the documents of the
// bot's docs folder by name, and the items.
struct LibraryListing {
  std::vector<std::string> pinned;
  std::vector<std::string> docs;
  std::vector<LibraryItem> items;
  friend bool operator==(const LibraryListing&, const LibraryListing&) = default;
};
NOLM_JSON_RECORD(LibraryListing, "LibraryListing", field("pinned", &LibraryListing::pinned),
                 field("docs", &LibraryListing::docs), field("items", &LibraryListing::items))

}  // namespace nolm::bots
