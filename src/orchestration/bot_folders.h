#pragma once
// A bot's own folder is never a project to start work in: new task
// sessions and drafts are refused there.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::orchestration {

namespace asio = boost::asio;

// Fails when the path is a bot's folder (compared component by component).
asio::awaitable<Result<>> refuse_bot_folder_project(std::string path);

}  // namespace nolm::orchestration
