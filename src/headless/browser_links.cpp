/*
 * Holds the map of running browsers and the queue that each writer thread drains. Destroying a
 * link closes its queue, which wakes the writer. The map's mutex covers every lookup and change,
 * and a link taken out or replaced here is destroyed only after that mutex is released.
 */
#include "headless/browser_links.h"

#include "headless/links_internal.h"
#include "headless/settings.h"
#include "headless/tab_records.h"
#include "runtime/clock.h"

namespace nolm::headless {

bool OutgoingQueue::push(std::string framed) {
  {
    std::lock_guard lock(lock_);
    if (closed_) return false;
    buffers_.push_back(std::move(framed));
  }
  ready_.notify_one();
  return true;
}

std::optional<std::string> OutgoingQueue::pop() {
  std::unique_lock lock(lock_);
  ready_.wait(lock, [&] { return closed_ || !buffers_.empty(); });
  // A closed queue still hands out what was pushed before the close; none is returned only when it
  // is both closed and empty.
  if (buffers_.empty()) return std::nullopt;
  auto front = std::move(buffers_.front());
  buffers_.pop_front();
  return front;
}

void OutgoingQueue::close() {
  {
    std::lock_guard lock(lock_);
    closed_ = true;
  }
  ready_.notify_all();
}

OutgoingSender& OutgoingSender::operator=(OutgoingSender&& other) noexcept {
  if (this != &other) {
    // The queue held so far loses its sender here, so it must be closed, or its writer would wait
    // in pop for ever.
    if (queue_) queue_->close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

OutgoingSender::~OutgoingSender() {
  if (queue_) queue_->close();
}

bool OutgoingSender::send(std::string framed) const {
  return queue_ && queue_->push(std::move(framed));
}

BrowserLinks& browser_links() {
  static auto* links = new BrowserLinks();
  return *links;
}

std::optional<BrowserLink> take_browser_link(std::string_view session_id) {
  auto& all = browser_links();
  std::lock_guard lock(all.mutex);
  auto it = all.links.find(session_id);
  if (it == all.links.end()) return std::nullopt;
  auto link = std::move(it->second);
  all.links.erase(it);
  return link;
}

void insert_browser_link(std::string session_id, BrowserLink link) {
  std::optional<BrowserLink> replaced;  // dropped after the lock
  auto& all = browser_links();
  std::lock_guard lock(all.mutex);
  // try_emplace leaves `link` unmoved when the key already exists, so it is still whole for the
  // replacement below.
  auto [it, inserted] = all.links.try_emplace(std::move(session_id), std::move(link));
  if (!inserted) {
    replaced.emplace(std::move(it->second));
    it->second = std::move(link);
  }
}

bool has_browser_link(std::string_view session_id) {
  auto& all = browser_links();
  std::lock_guard lock(all.mutex);
  return all.links.contains(session_id);
}

void touch_browser_link(std::int32_t tab_id) {
  // The session and the time are looked up before the links mutex is taken, so neither call runs
  // under it.
  auto session = session_of_tab(tab_id);
  if (!session) return;
  auto now = headless_clock().now();
  auto& all = browser_links();
  std::lock_guard lock(all.mutex);
  auto it = all.links.find(*session);
  if (it != all.links.end()) it->second.last_used = now;
}

}  // namespace nolm::headless
