#pragma once
// Merge cards: the card through which the user merges a task's pull request
// from another session. Asked for by an agent (`merge_card`), or by the
// interface once a task's turn ends with its pull request ready
// (`auto_merge_card`, posted once per pull-request address).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "orchestration/locate_session.h"
#include "orchestration/request_context.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "records/card_events.h"
#include "runtime/async_mutex.h"

namespace nolm::orchestration {

namespace asio = boost::asio;

// Held by whoever decides and posts a merge card right now.
runtime::AsyncMutex& merge_card_lock();

records::MergeCard merge_card_payload(const LocatedSession& task, std::string branch,
                                      uint64_t number, std::string url);

// The branch checked out in a local task's folder (unless its worktree was
// removed), else "worktree-{name}", else its recorded branch.
asio::awaitable<std::optional<std::string>> task_branch(LocatedSession task);

struct OpenPullRequest {
  uint64_t number = 0;
  std::string url;
};
// The first open pull request of the branch, through gh here or through
// "prs_for_branch" on the task's machine.
asio::awaitable<Result<std::optional<OpenPullRequest>>> open_pull_request(LocatedSession task,
                                                                          std::string branch);

asio::awaitable<Result<protocol::response::MergeCard>> post_merge_card(std::string session_id,
                                                                       std::string task_session_id,
                                                                       events::EventSink& sink);

// The sessions that stand for a receiving session: for an archived session
// of a bot its first unsettled ancestor; for a bot's chat all that bot's
// chats, oldest first; else the session itself unless it is archived.
asio::awaitable<Result<std::vector<records::SessionIndexItem>>> live_sessions_for(
    records::SessionIndexItem session);

// The receiving session's id once a card for `url` is in one of its
// candidates (posting it when none was), or none when nothing is posted.
asio::awaitable<Result<std::optional<std::string>>> auto_merge_card(
    std::string session_id, std::string task_id, uint64_t number, std::string url,
    std::string branch, events::EventSink& sink);

asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::MergeCard& req);

}  // namespace nolm::orchestration
