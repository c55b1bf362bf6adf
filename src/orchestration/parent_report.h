#pragma once
// The report of a task's finished turn to the session that started it:
// into the parent's chat (its nearest unsettled ancestor) when the parent is
// here and the task works for a bot, or queued in "parent-reports.json" for
// a parent on another machine that waits for it.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::orchestration {

namespace asio = boost::asio;

asio::awaitable<Result<>> parent_report_task(std::string child_id, std::string text,
                                             events::EventSink& sink);

}  // namespace nolm::orchestration
