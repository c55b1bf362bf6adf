#pragma once
// Telling whoever oversees a task (its bot, or the session that started it
// on another machine) what happened to it since its last turn.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "records/session_index_item.h"

namespace nolm::bots {

// Never fails: a failure is logged as "[bot since err] {}". Least form: the
// task updates of the overseeing bot are not built yet, so the note is
// only logged as not delivered.
boost::asio::awaitable<void> report_since_last_turn(records::SessionIndexItem task,
                                                    std::string note);

}  // namespace nolm::bots
