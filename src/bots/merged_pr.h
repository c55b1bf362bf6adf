#pragma once
// Telling a task's bot that the task's pull request was merged.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "records/session_index_item.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::bots {

namespace asio = boost::asio;

// Records "its PR #{} was merged" for the task's bot; true once told.
asio::awaitable<bool> report_task_pr_merged(records::SessionIndexItem task, std::string url,
                                            events::EventSink& sink, uint64_t number);

}  // namespace nolm::bots
