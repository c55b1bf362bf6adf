#pragma once
// The one way the headless server ends: stop what it started, end every
// descendant process, leave at once.

#include <boost/asio/awaitable.hpp>

namespace nolm::server {

namespace asio = boost::asio;

// A task of its own that waits for SIGINT or SIGTERM (the console interrupt
// here), then runs shutdown_server(0); nothing when the signals cannot be
// watched. The signals are caught before this returns: one sent as soon as
// the server has announced itself still runs the shutdown instead of ending
// the process unhandled. They stay caught until the process ends: a second
// one only hurries the shutdown (shutdown_hurried).
void start_interrupt_watch(const asio::any_io_executor& executor);

// Whether a second interrupt or shutdown request came during the shutdown:
// its bounded waits (stopping the sessions) may then be cut short.
bool shutdown_hurried();

// Ends every descendant process, then the process itself with `status`,
// without unwinding. Never returns; runs once, a later call waits for it.
asio::awaitable<void> shutdown_server(int status);

}  // namespace nolm::server
