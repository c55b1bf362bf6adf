#pragma once
// Attaching a session that this machine's index does not have: the machine
// that runs it (the first in the machine list that holds it) is asked to
// attach it to the bot's newest chat, and the task is recorded here as a
// remote task so that its reports are collected from that machine.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "bots/bot_list.h"
#include "protocol/summaries.h"

namespace nolm::orchestration {

boost::asio::awaitable<Result<protocol::SessionSummary>> attach_task_across_machines(
    std::string session_id, bots::Bot bot);

}  // namespace nolm::orchestration
