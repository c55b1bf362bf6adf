#pragma once
// "library.json", one object keyed by bot id, under the one library_lock.
// Read as JSON values, so what a newer version keeps there survives.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "runtime/async_mutex.h"

namespace nolm::library {

// Held by every read-modify-write of "library.json".
runtime::AsyncMutex& library_lock();

// Drops the bot's entry, and every entry whose lists are all empty, and
// writes the object back pretty; nothing is written when nothing changes.
// Fails with the read's, parse's or write's error, the file left alone.
boost::asio::awaitable<Result<>> forget_bot_library(std::string bot_id);

}  // namespace nolm::library
