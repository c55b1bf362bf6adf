/*
 * Keeps one mutex-guarded deque in a state that senders, receiver and pinger hold by shared
 * pointer. A push appends under the lock and then wakes the writer, whose coroutine alternates in
 * next() between checking the deque and waiting. Two flags stop it differently: `closed` lets the
 * remaining items drain, while `ended` discards them and refuses further pushes.
 */
#include "server_registry/link_queue.h"

#include <deque>
#include <mutex>

#include "runtime/notify.h"

namespace nolm::servers {

namespace detail {

struct LinkQueueState {
  std::mutex mutex;  // guards the four below
  std::deque<LinkItem> items;
  size_t senders = 0;
  bool closed = false;  // the last sender went
  bool ended = false;   // the receiving side went
  // One waiter only (the writer): a push before its wait leaves the permit.
  runtime::Notify wake;

  bool push(LinkItem item) {
    {
      std::lock_guard lock(mutex);
      if (ended) return false;
      items.push_back(std::move(item));
    }
    wake.notify_one();
    return true;
  }
};

}  // namespace detail

LinkSender::LinkSender(std::shared_ptr<detail::LinkQueueState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

LinkSender::LinkSender(const LinkSender& other) : LinkSender(other.state_) {}

LinkSender& LinkSender::operator=(const LinkSender& other) {
  if (this != &other) {
    // The copy is counted before the old share is dropped, so assigning between two senders of one
    // queue goes 2, 3, 2 and cannot close it on the way.
    LinkSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

LinkSender::LinkSender(LinkSender&& other) noexcept : state_(std::move(other.state_)) {}

LinkSender& LinkSender::operator=(LinkSender&& other) noexcept {
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}

LinkSender::~LinkSender() { drop(); }

void LinkSender::drop() {
  // Emptying state_ first makes a repeated drop() do nothing, so a moved-from sender is not
  // counted down again.
  auto state = std::move(state_);
  if (!state) return;
  bool last = false;
  {
    std::lock_guard lock(state->mutex);
    last = --state->senders == 0;
    if (last) state->closed = true;
  }
  if (last) state->wake.notify_one();
}

bool LinkSender::push(std::string text) const {
  return state_ && state_->push(LinkItem(std::move(text)));
}

LinkReceiver::~LinkReceiver() {
  if (state_) end();
}

asio::awaitable<std::optional<LinkItem>> LinkReceiver::next() {
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      // `ended` is tested before the items and `closed` after them: texts pushed before the last
      // sender went are still delivered.
      if (state_->ended) co_return std::nullopt;
      if (!state_->items.empty()) {
        LinkItem item = std::move(state_->items.front());
        state_->items.pop_front();
        co_return item;
      }
      if (state_->closed) co_return std::nullopt;
    }
    // The lock is released before suspending. A wake does not promise an item: a push may leave a
    // permit although its item was already taken without waiting, hence the loop.
    co_await state_->wake.notified();
  }
}

LinkPinger LinkReceiver::pinger() const { return LinkPinger(state_); }

namespace {
void end_state(detail::LinkQueueState& state) {
  {
    std::lock_guard lock(state.mutex);
    state.ended = true;
    state.items.clear();
  }
  state.wake.notify_one();
}
}  // namespace

void LinkReceiver::end() const { end_state(*state_); }

bool LinkPinger::push_ping() const { return state_->push(std::nullopt); }

void LinkPinger::end_queue() const { end_state(*state_); }

std::pair<LinkSender, LinkReceiver> make_link_queue() {
  auto state = std::make_shared<detail::LinkQueueState>();
  return {LinkSender(state), LinkReceiver(state)};
}

}  // namespace nolm::servers
