#pragma once
// The end of an agent's output: each message still queued for it is logged
// with an error saying it was not sent, a turn it was working on is shown
// failed and its reported background tasks end. The queue is the agent's
// own whoever holds the session's slot now (a stop, a restart, a send that
// found it exited); its turn is ended unless a newer agent holds the slot.
// The output reader then collects the process's exit status; the agent
// stays in its slot until the next message finds it ended.

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/event_counter.h"
#include "engine/queue.h"
#include "engine/turn_state.h"
#include "records/harness_kind.h"
#include "records/message_events.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::engine {

namespace asio = boost::asio;

// The end of a turn that the server's own stop or end cut.
inline constexpr const char* kServerStoppedText = "the server stopped before this turn finished";

// The reason each harness's output loop passes: "{label} stopped before the
// turn finished".
std::string stopped_reason(const records::HarnessKind& harness);

// The reason with what the agent last wrote on its standard error, once
// that pipe has ended (a second at most).
asio::awaitable<std::string> agent_exit_text(const SharedTurn& turn, std::string reason);

asio::awaitable<void> handle_agent_exit(records::HarnessKind harness, std::string session_id,
                                        SharedCounter next_seq, TurnCell turn, QueueCell queue,
                                        std::string reason, events::EventSink& sink);

// The end of pi's output: what was queued is logged as not sent, and a
// running turn ends failed with `reason`, shown and not logged.
asio::awaitable<void> handle_pi_exit(records::HarnessKind harness, std::string session_id,
                                     SharedCounter next_seq, TurnCell turn, QueueCell queue,
                                     std::string reason, events::EventSink& sink);

// Ends the turn that runs on an agent whose output has ended, once: the
// exit's own handling and a sender that began a turn after it both call it.
asio::awaitable<void> end_exited_turn(records::HarnessKind harness, std::string session_id,
                                      SharedCounter next_seq, TurnCell turn, std::string text,
                                      events::EventSink& sink);

// Closes the queue and logs what it held; a message whose user_message is
// in the log already (a failed flush put it back) has its error there too.
asio::awaitable<void> fail_queued_messages(records::HarnessKind harness, std::string session_id,
                                           QueueCell queue, SharedCounter next_seq,
                                           events::EventSink& sink);
// What the error says of each queued message that was never sent.
inline constexpr const char* kUnsentNotice =
    "the agent exited before this queued message was sent \u2014 send it again to retry";
// The queued user_message that stands for a message never sent; `copies`
// gets the note of its pictures' copies, to clear once it is logged.
asio::awaitable<records::UserMessage> unsent_user_message(
    const records::HarnessKind& harness, const std::string& session_id,
    const QueuedMessage& message, std::optional<std::filesystem::path>& copies);
// One message that will not be sent: its user_message and the error; its
// copy on disk then goes, unless the user_message could not be logged.
asio::awaitable<void> log_unsent_message(const records::HarnessKind& harness,
                                         const std::string& session_id,
                                         const QueuedMessage& message, SharedCounter next_seq,
                                         events::EventSink& sink);
// Collects the exit status of the agent whose turn is `turn` while it is
// still in the session's slot, leaving it there.
asio::awaitable<void> reap_ended_agent(std::string session_id, TurnCell turn);

}  // namespace nolm::engine
