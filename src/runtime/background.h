#pragma once
// Work that nobody waits for: started on the program's runtime and let go.

#include <atomic>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace nolm::runtime {

namespace asio = boost::asio;

// Starts `task` on Runtime::global() and returns at once; the caller is never
// told how it ends. The task owns everything it was given. An exception that
// escapes it is logged as one "[runtime err] ..." line.
void spawn_background(asio::awaitable<void> task) noexcept;

// Starts the task that `make` builds with spawn_background unless `started`
// is already set, and sets it; of callers at once exactly one starts it. The
// flag is never cleared, so the task runs once for the flag's life. True for
// the call that started it.
bool spawn_once(std::atomic<bool>& started, const std::function<asio::awaitable<void>()>& make);

}  // namespace nolm::runtime
