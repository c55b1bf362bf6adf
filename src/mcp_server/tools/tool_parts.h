#pragma once
// What the tool bodies share: the argument readers, the project and bot
// lookups, the gate of the acting tools' requests, the cards built from the
// open asks, the session report and the wait. Included by the tools' own
// sources and their tests only.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "bots/bot_list.h"
#include "projects/projects.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "records/agent_event.h"
#include "records/session_index_item.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::mcp::tools {

namespace asio = boost::asio;
using Json = nlohmann::json;

// ---------------------------------------------------------------- arguments

// A JSON string that is not blank once trimmed, given untrimmed; else
// "{key} is required".
Result<std::string> required_string_argument(const Json& arguments, std::string_view key);
// Any JSON string, blank ones included; none for anything else.
std::optional<std::string> optional_text(const Json& arguments, std::string_view key);
// A JSON integer from 0 up, written without fraction or exponent; none for
// a negative one, 5.0, 1e1, "5" or anything else.
std::optional<uint64_t> optional_count(const Json& arguments, std::string_view key);

// The project a text names, by path, then by name (ASCII case ignored),
// then by folder name (Unicode lower-cased); with no text or a blank one,
// the only project. The texts of a failed match name every project.
Result<std::string> match_project(const projects::ProjectList& projects,
                                  const std::optional<std::string>& text);
asio::awaitable<Result<std::string>> resolve_project(std::optional<std::string> text);

asio::awaitable<Result<bots::Bot>> lookup_bot(std::string text);

// The sixteen kinds that act on the machine itself are refused with "not an
// assistant's request"; the rest go to the request handler with the user's
// own grant (no proven session), an Error answer becoming its message.
asio::awaitable<Result<protocol::Response>> run_assistant_request(protocol::Request request,
                                                                  events::EventSink& sink);
// "unexpected answer: {}" with the answer's compact form (its status word
// and fields).
std::string unexpected_answer(const protocol::Response& response);

// -------------------------------------------------------------------- cards

// The card an open ask shows: a questions card for "questions_asked", a
// permission card for any other payload.
Json ask_card(const Json& ask);
// The cards of the asks whose "sessionId" is the id, in the asks' order.
Json session_cards(const std::vector<Json>& asks, std::string_view session_id);
bool has_open_card(const std::vector<Json>& asks, std::string_view session_id);

// Every open card of a session that works for a bot (the session or one of
// its first seven ancestors has a bot's folder as its working folder), with
// "session_id" and "session_title", paired with the bot's id; by session
// id, then in the asks' order. session_bot_cards: those of one session.
std::vector<std::pair<std::string, Json>> session_bot_cards(
    const std::vector<Json>& asks, const std::string& session_id,
    std::span<const records::SessionIndexItem> sessions, std::span<const bots::Bot> bots);
std::vector<std::pair<std::string, Json>> bot_cards_over(
    const std::vector<Json>& asks, std::span<const records::SessionIndexItem> sessions,
    std::span<const bots::Bot> bots);
asio::awaitable<std::vector<std::pair<std::string, Json>>> all_bot_cards();
asio::awaitable<Json> bot_open_cards(const bots::Bot& bot);

// ---------------------------------------------------------- session reports

inline constexpr uint32_t kReportTurns = 2;
inline constexpr size_t kReplyLimit = 6000;  // Unicode scalar values

Json turn_outcome(const Json& turn_completed);
// The report of a session from its record, the events of its last turns
// and the open asks.
Json build_session_report(const records::SessionIndexItem& entry,
                          const std::vector<records::AgentEvent>& events,
                          const std::vector<Json>& asks);
// "no session {} on this machine" for an id the index does not hold.
asio::awaitable<Result<Json>> session_report(std::string session_id);

// The wait's limit in seconds: 45 when not given, 0 as 1, at most 50.
uint64_t wait_limit(std::optional<uint64_t> seconds);
// Ends without timing out once the session (or, given a bot, the bot) has
// an open card, or the session is not working and more than 3 s have
// passed; with timed_out true once the limit is reached. Looks once a
// second.
asio::awaitable<Result<bool>> wait_for_attention(std::string session_id,
                                                 std::optional<uint64_t> seconds,
                                                 std::optional<bots::Bot> bot);

}  // namespace nolm::mcp::tools
