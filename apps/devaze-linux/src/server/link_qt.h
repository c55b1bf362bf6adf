#pragma once
// The link thread "devaze-server": one QWebSocket to the main program's
// loopback server in its own event loop, reconnecting for ever.

#include <functional>
#include <memory>

class QWebSocket;

#include "server/calls.h"
#include "server/timings.h"

namespace nolm::devaze {

// The link as an object that can be ended, for those that start and end it
// more than once (the tests); the program itself runs spawn_devaze_server's.
class LinkThread {
 public:
  // `post` hands each AppEvent on (called on the link thread).
  LinkThread(std::function<void(AppEvent)> post, Timings timings);
  // Drops the socket (no closing handshake), stops posting and ends the
  // thread.
  ~LinkThread();
  LinkThread(const LinkThread&) = delete;
  LinkThread& operator=(const LinkThread&) = delete;

  // The request queue's sending end.
  LinkHandle handle() const { return queue_; }

 private:
  struct Parts;
  LinkHandle queue_;
  std::shared_ptr<void> poster_;
  std::unique_ptr<Parts> parts_;
};

// Starts the thread "devaze-server", which runs until the process ends and
// is never joined; returns the request queue's sending end at once. A thread
// that cannot start stops the program ("server thread: …").
LinkHandle spawn_devaze_server(std::function<void(AppEvent)> post, Timings timings = {});

// Writes one request of the connection as a frame; true when it was written
// and flushed.
bool write_app_requests(RequestBook& book, QWebSocket& socket, AppRequest request);

// Hands one event to the overlay through `post`; none without a sender.
void post_app_event(const std::function<void(AppEvent)>& post, AppEvent event);

}  // namespace nolm::devaze
