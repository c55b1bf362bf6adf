#pragma once
// Read-only questions asked of the session index: an entry by id, the
// settled or unsettled entries, an entry's parent and ancestors, and the
// hidden children of a session. None takes the index lock; each works on one
// snapshot of the index.
//
// The parent of an entry is the first other entry whose id is its
// parentSessionId, else the first other entry whose id is its adoptedBy.
// Walks up the parents examine at most kAncestryLimit entries, which also
// ends any cycle of parent links.

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "records/session_index_item.h"

namespace nolm::store {

namespace asio = boost::asio;

inline constexpr size_t kAncestryLimit = 8;  // the start and 7 ancestors

using SessionIds = std::set<std::string, std::less<>>;

asio::awaitable<Result<std::optional<records::SessionIndexItem>>> find_session(
    std::string session_id);
// The entries whose archived flag is `archived`; with `keep`, only those it
// keeps, tested before anything is copied.
asio::awaitable<Result<std::vector<records::SessionIndexItem>>> list_sessions_by_archived(
    bool archived, std::function<bool(const records::SessionIndexItem&)> keep = {});
// A copy of the entry's parent in the current index.
asio::awaitable<Result<std::optional<records::SessionIndexItem>>> parent_session(
    const records::SessionIndexItem& entry);
// The nearest unsettled entry among the entry's first 8 ancestors.
asio::awaitable<Result<std::optional<records::SessionIndexItem>>> ancestor_session(
    const records::SessionIndexItem& entry);
// The first unsettled entry of the entry itself and its ancestors.
asio::awaitable<Result<std::optional<records::SessionIndexItem>>> nearest_unarchived_session(
    const records::SessionIndexItem& entry);
asio::awaitable<Result<bool>> session_ancestry_contains(const records::SessionIndexItem& entry,
                                                        const SessionIds& ids);
// The hidden entries whose parent is the session, in index order.
asio::awaitable<Result<std::vector<records::SessionIndexItem>>> hidden_children(
    std::string session_id);

// Over a given list; the entry need not be one of its elements. Results point
// into the list.
const records::SessionIndexItem* find_parent_session(
    std::span<const records::SessionIndexItem> list, const records::SessionIndexItem& entry);
// The first of the start and its parents that is not archived and is not
// `excluded`, within kAncestryLimit entries.
const records::SessionIndexItem* find_ancestor(std::span<const records::SessionIndexItem> list,
                                               const records::SessionIndexItem& start,
                                               std::optional<std::string_view> excluded);
// Whether the entry or one of its parents, within kAncestryLimit entries, has
// one of the ids.
bool ancestry_contains(std::span<const records::SessionIndexItem> list,
                       const records::SessionIndexItem& entry, const SessionIds& ids);

}  // namespace nolm::store
