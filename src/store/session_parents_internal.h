#pragma once
// The parent relation of the session index with a map of first entries by
// id, so walks over a large list make one scan per visited session instead
// of one per entry and step; and the first entry with an id. Private to the
// store.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "records/session_index_item.h"

namespace nolm::store::detail {

class ParentLookup {
 public:
  // The list's ids are viewed, not copied: the list must outlive the lookup
  // and keep its ids (other fields may change).
  explicit ParentLookup(std::span<const records::SessionIndexItem> list) {
    first_.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) first_.try_emplace(list[i].session_id, i);
  }

  std::optional<size_t> first_with(std::string_view id) const {
    auto it = first_.find(id);
    if (it == first_.end()) return std::nullopt;
    return it->second;
  }

  // As find_parent_session: the first other entry named by parentSessionId,
  // else by adoptedBy. Entries sharing the entry's own id never qualify, so
  // the first entry with the id is the answer whenever the ids differ.
  std::optional<size_t> parent_of(const records::SessionIndexItem& entry) const {
    for (const auto* link : {&entry.parent_session_id, &entry.adopted_by}) {
      if (!*link || **link == entry.session_id) continue;
      if (auto found = first_with(**link)) return found;
    }
    return std::nullopt;
  }

 private:
  std::unordered_map<std::string_view, size_t> first_;
};

// The first entry with the id, which is the one the index's changes act on.
inline records::SessionIndexItem* first_entry_with(std::span<records::SessionIndexItem> list,
                                                   std::string_view id) {
  for (records::SessionIndexItem& item : list) {
    if (item.session_id == id) return &item;
  }
  return nullptr;
}

// Indices of the entries whose parent has the id, in index order.
inline std::vector<size_t> children_of(std::span<const records::SessionIndexItem> list,
                                       const ParentLookup& lookup, std::string_view id) {
  std::vector<size_t> children;
  for (size_t i = 0; i < list.size(); ++i) {
    auto parent = lookup.parent_of(list[i]);
    if (parent && list[*parent].session_id == id) children.push_back(i);
  }
  return children;
}

// As find_ancestor from the entry at `start`, through the lookup.
inline std::optional<size_t> ancestor_of(std::span<const records::SessionIndexItem> list,
                                         const ParentLookup& lookup, size_t start,
                                         std::optional<std::string_view> excluded, size_t limit) {
  std::optional<size_t> current = start;
  for (size_t examined = 0; current && examined < limit; ++examined) {
    const records::SessionIndexItem& entry = list[*current];
    if (!entry.archived && (!excluded || entry.session_id != *excluded)) return current;
    current = lookup.parent_of(entry);
  }
  return std::nullopt;
}

}  // namespace nolm::store::detail
