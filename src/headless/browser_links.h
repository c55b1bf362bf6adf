#pragma once
// The headless Chromium of each session, by session id. A session has at most
// one; dropping its link closes it: its outgoing queue closes (the writer
// thread ends and closes the pipe into Chromium) and its stop signal wakes the
// task that watches the browser's process, which then ends it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/oneshot.h"

namespace nolm::headless {

class OutgoingQueue;

// The only sending end of a browser's outgoing queue: dropping it closes the
// queue, which ends the writer thread once it has written what is queued.
class OutgoingSender {
 public:
  OutgoingSender() = default;
  explicit OutgoingSender(std::shared_ptr<OutgoingQueue> queue) : queue_(std::move(queue)) {}
  OutgoingSender(OutgoingSender&&) noexcept = default;
  OutgoingSender& operator=(OutgoingSender&& other) noexcept;
  ~OutgoingSender();

  // False when the queue is closed (or there is none); never waits.
  bool send(std::string framed) const;

 private:
  std::shared_ptr<OutgoingQueue> queue_;
};

struct BrowserLink {
  OutgoingSender outgoing;
  // Tab ids opened but not attached yet, taken from the front on attach.
  std::deque<std::int32_t> reserved_tabs;
  // The pages Chromium started with, closed by the start: one may still
  // attach on its way out, and must not take a reserved id.
  std::set<std::string, std::less<>> closed_at_start;
  std::chrono::system_clock::time_point last_used;  // on the headless clock
  std::uint64_t generation = 0;
  runtime::OneshotSender<std::monostate> stop;
  // Set once the start's attach has finished; until then only the start
  // itself talks to the browser.
  bool attached = false;
};

// A link already there for the session is replaced and dropped.
void insert_browser_link(std::string session_id, BrowserLink link);

bool has_browser_link(std::string_view session_id);

// Stamps the last use of the browser of the tab's session; nothing when the
// tab or its browser is unknown.
void touch_browser_link(std::int32_t tab_id);

// Drops the session's browser and its tabs when the session goes away.
void close_session_browser(std::string_view session_id);

}  // namespace nolm::headless
