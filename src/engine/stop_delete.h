#pragma once
// Ending a session's life: stopping keeps the session and its history,
// deleting removes it for good and leaves the rest of its files to a
// background clean-up.

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "records/session_index_item.h"
#include "store/session_index.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::engine {

namespace asio = boost::asio;

// Ends the agent and every process below it and releases what other areas
// hold for the session (open secret cards, browsers, shared ports, the
// browser profile); the error is that of ending the agent, the other steps
// are done regardless.
asio::awaitable<Result<>> stop_session(std::string session_id);

// Changes the entries that refer to the session, once its hidden children
// and its agent are gone, in the same save that drops its entry (so a delete
// that fails leaves the links as they were); answers the ids to announce.
using LinkRewrite = std::function<std::vector<std::string>(store::SessionList&)>;

// True when the index held an entry for the session.
asio::awaitable<Result<bool>> delete_session(std::string session_id, bool with_children,
                                             events::EventSink& sink, LinkRewrite rewrite = {});

// The worktree (one deleted session at a time), attachments, browser
// recordings and pi's session file; failures are logged, never returned.
asio::awaitable<void> clean_up_deleted_session(std::optional<records::SessionIndexItem> entry,
                                               std::string session_id);

}  // namespace nolm::engine
