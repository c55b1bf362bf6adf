#pragma once
// How Nolm itself puts text into a session: its own kickoff prompts, marked
// so bot transcripts can leave them out, and passed messages with their
// sender's header (reports to a parent, answers passed back), after which a
// session archived meanwhile does not keep running.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "records/message_events.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::orchestration {

namespace asio = boost::asio;

// Into the chat the session is reached through (a bot's newest chat for a
// session in a bot's folder); nothing for a missing or archived chat. A
// failed send takes the kickoff mark back.
asio::awaitable<Result<>> send_kickoff(std::string session_id, std::string prompt,
                                       events::EventSink& sink);

// A bot's wake: the text as a kickoff of the chat the session is reached
// through; nothing for a missing session. A failed send takes the mark back.
asio::awaitable<Result<>> wake_session(std::string session_id, std::string text,
                                       events::EventSink& sink);

// Nothing for a missing or archived session; a session archived while the
// message was being passed is stopped right after.
asio::awaitable<Result<>> deliver_to_session(std::string session_id, std::string text,
                                             records::MessageSender sender,
                                             events::EventSink& sink);

// An answer passed back: delivered like any passed message, except that one
// from a bot into a bot's chat is checked and counted as bot talk again
// (the sender keeps the exchange the guard gives it); a refusal is the
// failure and nothing is sent.
asio::awaitable<Result<>> pass_message(std::string session_id, std::string text,
                                       records::MessageSender sender, events::EventSink& sink);

}  // namespace nolm::orchestration
