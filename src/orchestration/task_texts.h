#pragma once
// How a task is described to the session that oversees it: how long it has
// sat, and what it last said.

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::orchestration {

namespace asio = boost::asio;

// The age of a `modified` stamp in one unit, truncated: "{}m" under an hour
// (at least 1), "{}h" under a day, else "{}d"; "1m" for a stamp that does
// not read as RFC 3339 or lies in the future.
std::string age_text(std::string_view modified, std::chrono::system_clock::time_point now);
std::string age_text(std::string_view modified);

// The newest visible assistant text of the session's last 20 turns, its
// last 4000 characters; "(it wrote none)" without one.
asio::awaitable<Result<std::string>> last_agent_message(std::string session_id);

}  // namespace nolm::orchestration
