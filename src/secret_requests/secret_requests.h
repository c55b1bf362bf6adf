#pragma once
// An agent's request for a secret ("request_secret"): the checks, the
// short-cut for a saved name agents may use without asking, the card in the
// session and in "pending.json" (an earlier card of the session for the same
// name closed as replaced), the card sent on to the bot's machine for a task
// of another machine; and the agent's withdrawal of its card
// ("cancel_secret").

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "records/agent_event.h"
#include "records/session_index_item.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::secrets {

namespace asio = boost::asio;

asio::awaitable<Result<protocol::response::SecretRequested>> request_secret(
    protocol::RequestSecret request, events::EventSink& sink);

// Never withdraws a card relayed from another machine.
asio::awaitable<Result<protocol::response::SecretCancelled>> cancel_secret(
    protocol::CancelSecret request, events::EventSink& sink);

// Records a secret event in the session, numbered under the session's slot.
// Callers hold secrets_lock(), which is always taken before a slot.
asio::awaitable<Result<records::AgentEvent>> record_secret_event(
    const records::SessionIndexItem& entry, records::AgentEventPayload payload,
    events::EventSink& sink);

// Opens the card: `cards` (the open ones, read under secrets_lock()) with
// it saved first, then the card recorded in the session, then saved again
// as recorded. A failed recording takes it out of the list again.
asio::awaitable<Result<>> open_secret_card(std::vector<records::AgentEvent> cards,
                                           const records::SessionIndexItem& entry,
                                           records::SecretRequested asked, events::EventSink& sink);

// A fresh request id: a UUID v4, hyphenated.
std::string new_secret_request_id();

// Whether the card is a "secret_requested" event of the session for the name.
bool is_card_for(const records::AgentEvent& card, std::string_view session_id,
                 std::string_view name);

}  // namespace nolm::secrets
