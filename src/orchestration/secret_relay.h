#pragma once
// The secrets a task on another machine asks its parent's user for, as the
// report exchange carries them: on the task's machine, the open requests of
// the sessions below each asked child; on the parent's machine, the relay of
// each ask into the session that receives the task's reports, and the
// withdrawal of the relayed cards whose asks are no longer listed.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "remote/remote_asks.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::orchestration {

namespace asio = boost::asio;

// The open secret requests whose asking session is, or lies below (16
// sessions in all, through parentSessionId), the nearest owed session, when
// that session is one of `children`. A request whose session is not in the
// index is left out.
asio::awaitable<std::vector<remote::BotAsk>> report_secret_asks(std::vector<std::string> children);

// Shows the ask as a card in `target`, marked as relayed from the machine.
asio::awaitable<Result<>> relay_secret_ask(remote::BotAsk ask, std::string machine_id,
                                           std::string machine_name, std::string target,
                                           events::EventSink& sink);

// Closes the cards relayed from the machine whose asks are not in `asks`.
asio::awaitable<void> withdraw_relayed_secret_cards(std::string machine_id,
                                                    std::string machine_name,
                                                    std::vector<remote::BotAsk> asks,
                                                    events::EventSink& sink);

}  // namespace nolm::orchestration
