#pragma once
// The "restart_when_idle" command: arms, once per process, a watcher that
// ends the server as soon as no session is busy, so that it starts again
// from the program file now on disk.

#include <boost/asio/any_io_executor.hpp>

namespace nolm::server {

// Registers the command's handler with the dispatcher; the watcher runs on
// `executor`.
void register_restart_when_idle(const boost::asio::any_io_executor& executor);

}  // namespace nolm::server
