#pragma once
// The one way the headless server ends: stop what it started, end every
// descendant process, leave at once.

#include <functional>

#include <boost/asio/awaitable.hpp>

namespace nolm::server {

namespace asio = boost::asio;

// A task of its own that waits for SIGINT or SIGTERM (the console interrupt
// here), then runs shutdown_server(0); nothing when the signals cannot be
// watched. The signals are caught before this returns: one sent as soon as
// the server has announced itself still runs the shutdown instead of ending
// the process unhandled. They stay caught until the process ends: a second
// one changes nothing.
void watch_interrupt(const asio::any_io_executor& executor);

// Marks the engine as quitting (no session starts from now on), stops the
// live sessions for at most 3 seconds, ends every descendant process (those
// found before the stop as well as after it), then the process itself with
// `status`, without unwinding. Never returns; runs once, a later call waits
// for it.
asio::awaitable<void> shutdown_server(int status);

// The same with the step that stops the sessions given (tests).
using StopSessions = std::function<asio::awaitable<void>()>;
asio::awaitable<void> shutdown_server_with(int status, StopSessions stop_sessions);

}  // namespace nolm::server
