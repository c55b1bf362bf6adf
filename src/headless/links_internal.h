#pragma once
// The registry of browser links behind its lock, for the headless area only.
// Lock order: this lock before the tab table's.

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "headless/browser_links.h"

namespace nolm::headless {

// An unbounded queue of framed messages, drained by one writer thread.
class OutgoingQueue {
 public:
  bool push(std::string framed);
  // The next buffer; none once the queue is closed and drained.
  std::optional<std::string> pop();
  void close();

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::string> buffers_;  // guarded by lock_
  bool closed_ = false;              // guarded by lock_
};

struct BrowserLinks {
  std::mutex mutex;  // held for a lookup, insert or removal, never across a wait
  std::map<std::string, BrowserLink, std::less<>> links;
};

BrowserLinks& browser_links();

// Removes the session's link (the caller drops it after unlocking), or none.
std::optional<BrowserLink> take_browser_link(std::string_view session_id);

}  // namespace nolm::headless
