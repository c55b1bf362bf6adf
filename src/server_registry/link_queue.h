#pragma once
// The outgoing queue of a server link: any number of senders push texts
// without waiting; the link's writer takes them in order. The queue closes
// when the last sender is dropped; pushing fails once the writer is gone.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace nolm::servers {

namespace asio = boost::asio;

namespace detail {
struct LinkQueueState;
}

class LinkSender {
 public:
  LinkSender(const LinkSender& other);
  LinkSender& operator=(const LinkSender& other);
  LinkSender(LinkSender&& other) noexcept;
  LinkSender& operator=(LinkSender&& other) noexcept;
  ~LinkSender();

  // False once the writer ended; the text is dropped then.
  bool push(std::string text) const;
  // Whether both feed the same link.
  bool same_queue(const LinkSender& other) const { return state_ == other.state_; }

 private:
  friend std::pair<LinkSender, class LinkReceiver> make_link_queue();
  explicit LinkSender(std::shared_ptr<detail::LinkQueueState> state);
  void drop();
  std::shared_ptr<detail::LinkQueueState> state_;
};

// One queued item: a text, or none for a ping.
using LinkItem = std::optional<std::string>;

class LinkReceiver {
 public:
  LinkReceiver(LinkReceiver&&) noexcept = default;
  LinkReceiver& operator=(LinkReceiver&&) noexcept = default;
  ~LinkReceiver();

  // The next item; none once the queue closed (every sender gone and
  // nothing left) or end() was called.
  asio::awaitable<std::optional<LinkItem>> next();
  // What queues the pings between the texts (it does not keep the queue
  // open as a sender does) and can end the queue.
  class LinkPinger pinger() const;
  // Ends the receiving side: a waiting next() returns none, pushes fail.
  void end() const;

 private:
  friend std::pair<LinkSender, LinkReceiver> make_link_queue();
  explicit LinkReceiver(std::shared_ptr<detail::LinkQueueState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::LinkQueueState> state_;
};

class LinkPinger {
 public:
  // Queues a ping; false once the receiving side ended.
  bool push_ping() const;
  // Ends the receiving side, as LinkReceiver::end does (the link's reader
  // ends its writer so).
  void end_queue() const;

 private:
  friend class LinkReceiver;
  explicit LinkPinger(std::shared_ptr<detail::LinkQueueState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::LinkQueueState> state_;
};

std::pair<LinkSender, LinkReceiver> make_link_queue();

}  // namespace nolm::servers
