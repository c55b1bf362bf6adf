/*
 * Answers questions about sessions by loading one index snapshot and walking it, without changing
 * it. The list functions do the work and return pointers into the list given; the coroutines load
 * the snapshot, call them and copy the result out before the snapshot is released. Parent links
 * are resolved by linear search for single walks, while the search for hidden children goes
 * through a map because it resolves a parent for every entry. A failed load is passed on as the
 * error, and a missing entry is an empty success.
 */
#include "store/session_queries.h"

#include "store/session_index.h"
#include "store/session_parents_internal.h"

namespace nolm::store {

namespace {

using records::SessionIndexItem;
using Found = Result<std::optional<SessionIndexItem>>;

const SessionIndexItem* first_with(std::span<const SessionIndexItem> list, std::string_view id,
                                   std::string_view other_than) {
  // A link to the entry's own id can never give a parent, even when another entry shares that id.
  // The caller then goes on to its next link.
  if (id == other_than) return nullptr;
  for (const SessionIndexItem& item : list) {
    if (item.session_id == id) return &item;
  }
  return nullptr;
}

std::optional<SessionIndexItem> copy_of(const SessionIndexItem* item) {
  if (!item) return std::nullopt;
  return *item;
}

}  // namespace

const SessionIndexItem* find_parent_session(std::span<const SessionIndexItem> list,
                                            const SessionIndexItem& entry) {
  for (const auto* link : {&entry.parent_session_id, &entry.adopted_by}) {
    if (!*link) continue;
    // A parent link that names no entry in the list is not final: adopted_by is still tried.
    if (const SessionIndexItem* found = first_with(list, **link, entry.session_id)) return found;
  }
  return nullptr;
}

const SessionIndexItem* find_ancestor(std::span<const SessionIndexItem> list,
                                      const SessionIndexItem& start,
                                      std::optional<std::string_view> excluded) {
  const SessionIndexItem* current = &start;
  // The count is what ends a cycle: with two archived entries naming each other, the walk
  // alternates between them until eight have been examined, then answers null.
  for (size_t examined = 0; current && examined < kAncestryLimit; ++examined) {
    if (!current->archived && (!excluded || current->session_id != *excluded)) return current;
    current = find_parent_session(list, *current);
  }
  return nullptr;
}

bool ancestry_contains(std::span<const SessionIndexItem> list, const SessionIndexItem& entry,
                       const SessionIds& ids) {
  const SessionIndexItem* current = &entry;
  for (size_t examined = 0; current && examined < kAncestryLimit; ++examined) {
    // The entry's own id is tested first, so an entry counts as part of its own ancestry.
    if (ids.contains(current->session_id)) return true;
    current = find_parent_session(list, *current);
  }
  return false;
}

asio::awaitable<Found> find_session(std::string session_id) {
  auto index_or = co_await load_index();
  auto index = CO_TRY(std::move(index_or));
  for (const SessionIndexItem& item : *index) {
    if (item.session_id == session_id) co_return item;
  }
  co_return std::nullopt;
}

asio::awaitable<Result<std::vector<SessionIndexItem>>> list_sessions_by_archived(
    bool archived, std::function<bool(const SessionIndexItem&)> keep) {
  auto index_or = co_await load_index();
  auto index = CO_TRY(std::move(index_or));
  std::vector<SessionIndexItem> out;
  for (const SessionIndexItem& item : *index) {
    // An empty `keep` must be tested before the call, since calling an empty std::function throws.
    if (item.archived == archived && (!keep || keep(item))) out.push_back(item);
  }
  co_return out;
}

// The entry is held by reference across the wait for the index, so the caller must keep it alive
// until the result is there. The same goes for the other queries that take an entry.
asio::awaitable<Found> parent_session(const SessionIndexItem& entry) {
  auto index_or = co_await load_index();
  auto index = CO_TRY(std::move(index_or));
  co_return copy_of(find_parent_session(*index, entry));
}

asio::awaitable<Found> ancestor_session(const SessionIndexItem& entry) {
  auto index_or = co_await load_index();
  auto index = CO_TRY(std::move(index_or));
  // Starting the walk at the parent leaves the full limit of eight for ancestors; starting at the
  // entry would use one of them up.
  const SessionIndexItem* parent = find_parent_session(*index, entry);
  if (!parent) co_return std::nullopt;
  co_return copy_of(find_ancestor(*index, *parent, std::nullopt));
}

asio::awaitable<Found> nearest_unarchived_session(const SessionIndexItem& entry) {
  auto index_or = co_await load_index();
  auto index = CO_TRY(std::move(index_or));
  co_return copy_of(find_ancestor(*index, entry, std::nullopt));
}

asio::awaitable<Result<bool>> session_ancestry_contains(const SessionIndexItem& entry,
                                                        const SessionIds& ids) {
  auto index_or = co_await load_index();
  auto index = CO_TRY(std::move(index_or));
  co_return ancestry_contains(*index, entry, ids);
}

asio::awaitable<Result<std::vector<SessionIndexItem>>> hidden_children(std::string session_id) {
  // The shared snapshot is only read, so no private copy of it is needed.
  auto index_or = co_await load_index();
  auto index = CO_TRY(std::move(index_or));
  const SessionList& list = *index;
  // The lookup's keys are views into the snapshot's ids, so `index` has to stay alive as long as
  // the lookup is used.
  detail::ParentLookup lookup(list);
  std::vector<SessionIndexItem> out;
  for (size_t i : detail::children_of(list, lookup, session_id)) {
    if (list[i].hidden) out.push_back(list[i]);
  }
  co_return out;
}

}  // namespace nolm::store
