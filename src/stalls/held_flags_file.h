#pragma once
// "held-flags.json": a flag change for a session of another machine that did
// not answer in time, held until that machine takes it. Every change reads
// the file again under the held-flags lock; a file that does not parse is
// reported and never rewritten.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "stalls/held_flags.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::stalls {

namespace asio = boost::asio;

// A missing or blank file is empty.
asio::awaitable<Result<std::vector<Held>>> load_held_flags();

// Replaces the session's entries with `held` (appended); answers it.
asio::awaitable<Result<Held>> hold_session_flags(Held held);

// Removes every entry of the session; answers the last removed, or none.
asio::awaitable<Result<std::optional<Held>>> drop_held_entry(std::string session_id);

// "held_flags_changed" with the entries now held (an unreadable file gives
// none); never fails.
asio::awaitable<void> announce_held_flags(events::EventSink& sink);

// After a message reached a session that had `held`: Removed when that very
// hold (same session and time) was still waiting and is now taken out;
// Nothing otherwise. (Carrying holds to their machines comes with the
// held-flags loop, so no hold is ever reported carried yet.)
enum class BringBack { Removed, Carried, Nothing };
asio::awaitable<Result<BringBack>> bring_back_after_send(Held held);

}  // namespace nolm::stalls
