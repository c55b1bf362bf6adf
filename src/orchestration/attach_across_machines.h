#pragma once
// Attaching a session that this machine's index does not have: the machine
// that runs it is found and asked to attach it. Until machines are reached
// from here, the attach answers that it is not available.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "bots/bot_list.h"
#include "protocol/summaries.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::orchestration {

boost::asio::awaitable<Result<protocol::SessionSummary>> attach_task_across_machines(
    std::string session_id, bots::Bot bot, events::EventSink& sink);

}  // namespace nolm::orchestration
