#pragma once
// Secret requests of tasks on other machines. The task machine reports its
// open cards sent on to the bot's machine as asks (`report_secret_asks`);
// the bot's machine draws a card with the asking task in the task's parent
// session, or hands a value agents may use without asking over at once
// (`relay_secret_ask`), and closes a relayed card whose ask is no longer
// reported (`withdraw_relayed_secret_cards`). The poll of remote reports
// calls these.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "records/agent_event.h"
#include "remote/remote_asks.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::orchestration {

namespace asio = boost::asio;

// A relayed card of `machine_id` whose ask is not among `asks`.
bool is_open_remote_card(const records::AgentEvent& card, std::string_view machine_id,
                         const std::vector<remote::RemoteSecretAsk>& asks);

// On the task machine: an ask for every open card sent on to the bot's
// machine whose asking session is, or lies below (16 sessions in all), the
// nearest session that owes reports, when that session is one of
// `children`. A card whose session is not in the index is left out.
asio::awaitable<std::vector<remote::RemoteSecretAsk>> report_secret_asks(
    std::vector<std::string> children);

// On the bot's machine, for one ask of the machine whose task reports to
// `target` here: a card marked with the asking task, or the saved value
// handed over at once when agents may use it. An ask already shown changes
// nothing; one that breaks the request rules is refused to the machine.
asio::awaitable<Result<>> relay_secret_ask(remote::RemoteSecretAsk ask, std::string machine_id,
                                           std::string machine_name, std::string target,
                                           events::EventSink& sink);

// On the bot's machine, after the machine's asks were relayed: closes as
// withdrawn each card relayed from it whose ask is no longer among `asks`.
// Never fails; failures are logged.
asio::awaitable<void> withdraw_relayed_secret_cards(std::string machine_id,
                                                    std::string machine_name,
                                                    std::vector<remote::RemoteSecretAsk> asks,
                                                    events::EventSink& sink);

}  // namespace nolm::orchestration
