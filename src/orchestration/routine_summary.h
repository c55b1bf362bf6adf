#pragma once
// A routine as the routine requests answer it: its bot by name, its
// schedule as a phrase and its last run in one line.

#include <boost/asio/awaitable.hpp>

#include "protocol/summaries.h"
#include "routines/routine.h"

namespace nolm::orchestration {

namespace asio = boost::asio;

// Reads the bots once; the bot's id stands in for its name when no bot has
// that id or the bots cannot be read. Never fails.
asio::awaitable<protocol::RoutineSummary> summarize_routine(routines::Routine routine);

}  // namespace nolm::orchestration
