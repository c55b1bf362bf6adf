#pragma once
// The link thread "devaze-server": one QWebSocket to the main program's
// loopback server in its own event loop, reconnecting for ever.

#include <functional>
#include <memory>

#include "server/calls.h"
#include "server/timings.h"

namespace nolm::devaze {

class LinkThread {
 public:
  // `post` hands each AppEvent on (called on the link thread).
  LinkThread(std::function<void(AppEvent)> post, Timings timings);
  // Writes what is queued, closes the socket and ends the thread.
  ~LinkThread();
  LinkThread(const LinkThread&) = delete;
  LinkThread& operator=(const LinkThread&) = delete;

  // The request queue's sending end.
  LinkHandle handle() const { return queue_; }

 private:
  struct Parts;
  LinkHandle queue_;
  std::unique_ptr<Parts> parts_;
};

// Starts the thread; returns at once.
std::unique_ptr<LinkThread> spawn_devaze_server(std::function<void(AppEvent)> post,
                                                Timings timings);

// Hands one event to the overlay through `post`; none without a sender.
void post_app_event(const std::function<void(AppEvent)>& post, AppEvent event);

}  // namespace nolm::devaze
