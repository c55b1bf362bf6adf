#pragma once
// The endpoint of the command-line protocol: a Unix socket at the endpoint
// path ("nolm.sock" in the data directory), 0600, served to processes of the
// server's own user only.

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::server {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Binds and listens on `path`, mode 0600. A socket left there by a server
// that no longer answers is replaced; one that answers, or a path too long
// for a socket address, fails with "could not create the listening socket
// for {path}: cause". Returns the listening descriptor. Blocking.
Result<int> open_command_endpoint(const fs::path& path);

// Removes the socket that open_command_endpoint bound, when the path still
// holds that very socket: a server that ends cleanly leaves no socket
// behind. Blocking, and safe to call from any thread.
void remove_command_endpoint();

// The long-lived task: sets the endpoint up and hands every connection of
// the server's own user to the orchestration's request loop; a peer of any
// other user is closed unread. A failed set-up is logged as
// "[orchestration err] …" and ends the task; nothing else does.
asio::awaitable<void> listen_orchestration_pipe(events::EventSink& sink);

}  // namespace nolm::server
