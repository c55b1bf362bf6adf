#pragma once
// A bot on another machine takes a session of this machine as its task: the
// session becomes the child of the bot's calling session there, owes it its
// reports, and keeps the briefing as its first report.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "dispatch/nested_args.h"
#include "protocol/response.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::orchestration {

namespace asio = boost::asio;

asio::awaitable<Result<protocol::response::Session>> attach_task_here(std::string session_id,
                                                                      std::string bot,
                                                                      dispatch::Caller caller,
                                                                      events::EventSink& sink);

}  // namespace nolm::orchestration
