#pragma once
// Issue cards: an agent posts GitHub issues into its chat as a card; the
// user hands one of them to the chat ("approve_issue"), or sends any issue
// from the issues page to a bot ("send_issue_to_bot").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "orchestration/request_context.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "records/issue_ref.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::orchestration {

namespace asio = boost::asio;

inline constexpr std::size_t kCardIssues = 20;
// A card is looked for this many turns of its session's log at a time.
inline constexpr uint32_t kCardSearchTurns = 8;

// "owner/name" of a repository given bare, with ".git" or as its web
// address; none for any other form.
std::optional<std::string> card_repository(std::string_view given);

// Every issue is read before anything is posted: one that cannot be read
// fails the card.
asio::awaitable<Result<protocol::response::IssueCard>> post_issue_card(protocol::IssueCard request,
                                                                       events::EventSink& sink);
asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::IssueCard& req);

// One approval at a time in the process, so a number is handed over once.
asio::awaitable<Result<>> approve_issue(std::string session_id, std::string card_id,
                                        uint64_t number, events::EventSink& sink,
                                        uint32_t turns_a_read = kCardSearchTurns);

asio::awaitable<Result<>> send_issue_to_bot(std::string bot, records::IssueRef issue,
                                            std::optional<std::string> note,
                                            events::EventSink& sink);

}  // namespace nolm::orchestration
