#pragma once
// Questions between bots of different machines. The asking side records
// each question it sends ("remote-asks.json") and, every 10 seconds, does
// one exchange with each machine that has open questions: it takes back the
// answers given since and passes each into the asking session (or the
// asking bot's newest chat), and tells the machine which answers it passed
// and which it could not. The answering side serves that exchange as
// "bot_answers" from "bot-answers.json".

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "machines/machine_link.h"
#include "machines/machines.h"
#include "orchestration/machine_backoff.h"
#include "records/message_events.h"
#include "remote/remote_asks.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::orchestration {

namespace asio = boost::asio;

// Records the question a send_to_bot with --ask carried to the machine.
asio::awaitable<Result<>> record_remote_ask(const machines::ServerConfig& machine,
                                            std::string ask_id, std::string bot,
                                            const records::MessageSender& sender);

// The session an answer or notice of the ask goes to: the asking bot's
// newest chat, else the asking session; none when it is gone or settled.
asio::awaitable<std::optional<std::string>> answer_target(remote::Asked ask);

// "bot_answers" asked of the machine, 15 seconds at most.
asio::awaitable<machines::LinkAnswer<remote::Collected>> request_bot_answers(
    machines::ServerConfig machine, std::vector<std::string> asks, std::vector<std::string> ack,
    std::vector<std::string> undelivered);

// One exchange with the machine over its asks of every state.
asio::awaitable<machines::LinkAnswer<void>> exchange_asks_with_machine(
    machines::ServerConfig machine, std::vector<remote::Asked> asks, events::EventSink& sink);

// A machine whose exchange failed is left out until its retry time; the
// delay doubles from 10 seconds up to 300.
using AskBackoff = MachineBackoff;
inline constexpr std::chrono::seconds kAskFirstDelay{10};
inline constexpr std::chrono::seconds kAskLongestDelay{300};
// A waiting ask whose id was made this long ago gets no more answer (the
// answering machine keeps its questions a week).
inline constexpr uint64_t kAskLifetimeSeconds = 691200;
// One pass: `now` (Unix seconds) ages the asks, `started` times the
// back-offs. False when the list was read and held no question.
asio::awaitable<bool> run_remote_asks(events::EventSink& sink, AskBackoff& backoff, uint64_t now,
                                      MachineBackoff::Clock::time_point started);
asio::awaitable<bool> run_remote_asks(events::EventSink& sink, AskBackoff& backoff);
// A pass at once, then one every `period`; never ends.
asio::awaitable<void> remote_asks_loop(events::EventSink& sink,
                                       std::chrono::milliseconds period = std::chrono::seconds(10));

// The body of "bot_answers": the file settled, then the bots whose answers
// could not be passed back told so in their newest chat.
asio::awaitable<Result<remote::Collected>> collect_bot_answers(std::vector<std::string> asks,
                                                               std::vector<std::string> ack,
                                                               std::vector<std::string> undelivered,
                                                               events::EventSink& sink);

}  // namespace nolm::orchestration
