/*
 * Changes the parent, adopter and hidden fields of index entries and walks the families they form.
 * The writers pass an edit to change_index, which answers Save or Discard and leaves its result in
 * a local of the awaiting coroutine. reassign_adopters is the step shared by set_session_parent
 * and rewrite_session_record; it edits the list in memory and leaves saving to them. The walks go
 * breadth first and remember the ids they have met, so nearer descendants come first and a cycle
 * ends.
 */
#include "store/session_families.h"

#include <deque>
#include <unordered_set>

#include "base/time.h"
#include "store/session_parents_internal.h"
#include "store/session_queries.h"

namespace nolm::store {

namespace {

using records::SessionIndexItem;

// Where the search for a child's adopter starts: above a settled or
// excluded parent, or at the entry its adopter names when its own parent is
// not in the index. None when the child needs no adopter.
std::optional<size_t> adopter_search_start(const SessionList& list,
                                           const detail::ParentLookup& lookup,
                                           const SessionIndexItem& child,
                                           std::optional<std::string_view> excluded) {
  if (child.parent_session_id) {
    if (auto parent = lookup.first_with(*child.parent_session_id)) {
      const SessionIndexItem& p = list[*parent];
      if (!p.archived && (!excluded || p.session_id != *excluded)) return std::nullopt;
      // The settled or excluded parent is itself passed over. With A above a settled B above C,
      // the search for C starts at A; if B has no parent there is no start, and C ends up without
      // an adopter.
      return lookup.parent_of(p);
    }
  }
  // A missing parent cannot tell what was above it, so the adopter recorded earlier is the only
  // link upwards left.
  if (child.adopted_by) return lookup.first_with(*child.adopted_by);
  return std::nullopt;
}

}  // namespace

std::vector<std::string> reassign_adopters(SessionList& list, std::string_view root_id,
                                           std::optional<std::string_view> excluded_id) {
  // Built once for the whole walk: the loop changes only `adopted_by` and never adds, removes or
  // moves entries, so positions in the list stay valid.
  detail::ParentLookup lookup(list);
  // Holding the root from the start keeps its own adopter untouched, even when a cycle leads back
  // to it.
  std::unordered_set<std::string> seen{std::string(root_id)};
  std::deque<std::string> queue{std::string(root_id)};
  std::vector<std::string> changed;
  while (!queue.empty()) {
    std::string id = std::move(queue.front());
    queue.pop_front();
    // The children as they stand before any of them changes.
    for (size_t c : detail::children_of(list, lookup, id)) {
      SessionIndexItem& child = list[c];
      if (!seen.insert(child.session_id).second) continue;
      // Queued before its adopter is looked at, so the walk goes on below a child whose own
      // adopter stays the same.
      queue.push_back(child.session_id);
      std::optional<std::string> adopter;
      if (auto start = adopter_search_start(list, lookup, child, excluded_id)) {
        auto found = detail::ancestor_of(list, lookup, *start, excluded_id, kAncestryLimit);
        if (found) adopter = list[*found].session_id;
      }
      // Both sides may be none. A child whose parent is live again gets none here, which clears
      // its old adopter and reports its id.
      if (adopter == child.adopted_by) continue;
      child.adopted_by = std::move(adopter);
      changed.push_back(child.session_id);
    }
  }
  return changed;
}

asio::awaitable<Result<std::optional<std::vector<std::string>>>> set_session_parent(
    std::string session_id, std::string parent_id) {
  std::optional<std::vector<std::string>> out;
  auto edit = [&](SessionList& list) {
    SessionIndexItem* entry = detail::first_entry_with(list, session_id);
    // `out` stays none, which tells the caller that no entry has the id.
    if (!entry) return IndexChange::Discard;
    entry->parent_session_id = parent_id;
    entry->adopted_by.reset();
    entry->pinned = false;
    entry->hidden = true;
    entry->aside = false;
    entry->modified = now_rfc3339();

    // Both the work list and the answer: ids are appended while `next` moves through them, so
    // children come before grandchildren.
    std::vector<std::string> seen{session_id};
    std::unordered_set<std::string> seen_set{session_id};
    detail::ParentLookup lookup(list);
    for (size_t next = 0; next < seen.size(); ++next) {
      for (size_t c : detail::children_of(list, lookup, seen[next])) {
        if (!seen_set.insert(list[c].session_id).second) continue;
        list[c].hidden = true;
        seen.push_back(list[c].session_id);
      }
    }
    // The session is the root here, so the adopter cleared above stays cleared. Ids already listed
    // are not repeated: [S, A, B] with changes [B, X] becomes [S, A, B, X].
    for (std::string& id : reassign_adopters(list, session_id, std::nullopt)) {
      if (seen_set.insert(id).second) seen.push_back(std::move(id));
    }
    out = std::move(seen);
    return IndexChange::Save;
  };
  CO_TRY_VOID(co_await change_index(std::move(edit)));
  co_return out;
}

asio::awaitable<Result<std::optional<SessionIndexItem>>> detach_session(std::string session_id) {
  std::optional<SessionIndexItem> out;
  auto edit = [&](SessionList& list) {
    SessionIndexItem* entry = detail::first_entry_with(list, session_id);
    if (!entry) return IndexChange::Discard;
    entry->parent_session_id.reset();
    entry->adopted_by.reset();
    entry->hidden = false;
    // Copied after the fields are cleared, so the caller gets the entry as it is to be saved.
    // `pinned` and `modified` keep their values.
    out = *entry;
    return IndexChange::Save;
  };
  CO_TRY_VOID(co_await change_index(std::move(edit)));
  co_return out;
}

asio::awaitable<Result<std::vector<std::string>>> rewrite_session_record(
    std::string root_id, std::optional<std::string> excluded_id) {
  std::vector<std::string> changed;
  auto edit = [&](SessionList& list) {
    changed = reassign_adopters(list, root_id, excluded_id);
    // Without a changed adopter the list is as it was, so there is nothing to save.
    return changed.empty() ? IndexChange::Discard : IndexChange::Save;
  };
  CO_TRY_VOID(co_await change_index(std::move(edit)));
  co_return changed;
}

asio::awaitable<Result<std::vector<std::string>>> session_family_ids(std::string session_id) {
  // Each step reads the index afresh, without the lock. Ids already listed,
  // and the session itself, are skipped, so a cycle of hidden entries ends
  // the walk instead of repeating it.
  std::vector<std::string> family;
  std::unordered_set<std::string> listed{session_id};
  std::string current = session_id;
  for (size_t next = 0;; ++next) {
    // Only hidden children are followed, so a visible child is left out and nothing is reached
    // through it.
    auto children_or = co_await hidden_children(current);
    auto children = CO_TRY(std::move(children_or));
    for (auto& child : children) {
      if (listed.insert(child.session_id).second) family.push_back(std::move(child.session_id));
    }
    // Round 0 reads the session itself and round k reads family[k - 1]. With children A and B and
    // none below them, rounds 1 and 2 read A and B, and the walk ends at next = 2.
    if (next >= family.size()) break;
    current = family[next];
  }
  co_return family;
}

}  // namespace nolm::store
