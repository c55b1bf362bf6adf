#pragma once
// The link thread "devaze-server": one QWebSocket to the main program's
// loopback server in its own event loop, reconnecting for ever.

#include <functional>

#include "server/calls.h"
#include "server/timings.h"

namespace nolm::devaze {

// Starts the thread and returns the request queue's sending end at once;
// `post` hands each AppEvent to the model (from the link thread).
LinkHandle spawn_devaze_server(std::function<void(AppEvent)> post, Timings timings);
// Writes what is queued, closes the socket and ends the thread (at most 2 s).
void stop_devaze_server();

}  // namespace nolm::devaze
