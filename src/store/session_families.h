#pragma once
// Session families in the index: a task belongs to the session that started
// or received it, a bot's tasks and everything below them are hidden, and a
// session whose parent is settled, missing or being deleted is adopted by
// its nearest live ancestor.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "records/session_index_item.h"
#include "store/session_index.h"

namespace nolm::store {

namespace asio = boost::asio;

// Makes the session a task of the parent (stored as given): hidden, unpinned,
// not set aside, adopter cleared, `modified` stamped; hides its descendants
// and re-adopts below it. Answers the session, its descendants nearest first,
// then any other entry whose adopter changed; none when no entry has the id.
asio::awaitable<Result<std::optional<std::vector<std::string>>>> set_session_parent(
    std::string session_id, std::string parent_id);
// Clears the session's parent, adopter and hidden flag; its descendants are
// left as they are. What else goes with a detach (parent reports, a pending
// hand-over) is dropped first by the command (session_actions::detach_entry).
asio::awaitable<Result<std::optional<records::SessionIndexItem>>> detach_session(
    std::string session_id);
// reassign_adopters on the index, saved only when an adopter changed.
// Settling a session runs it with the session as root; deleting one, with the
// session as root and excluded, before its entry is removed.
asio::awaitable<Result<std::vector<std::string>>> rewrite_session_record(
    std::string root_id, std::optional<std::string> excluded_id);
// Walks down from the root and gives each descendant the nearest live
// ancestor above its settled, missing or excluded parent as adopter (none
// when its parent is live). Answers the ids whose adopter changed, in the
// order changed.
std::vector<std::string> reassign_adopters(SessionList& list, std::string_view root_id,
                                           std::optional<std::string_view> excluded_id);
// The session's hidden descendants, nearest first, without the session.
asio::awaitable<Result<std::vector<std::string>>> session_family_ids(std::string session_id);

}  // namespace nolm::store
