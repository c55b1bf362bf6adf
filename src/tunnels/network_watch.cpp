#include "tunnels/network_watch.h"

#include <memory>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nolm::tunnels {

namespace {

namespace asio = boost::asio;
using WaitTimer = std::shared_ptr<asio::steady_timer>;

struct ReconnectWatch {
  std::mutex mutex;  // guards both below
  std::uint64_t value = 0;
  std::set<WaitTimer> waiting;
};

ReconnectWatch& reconnect_watch() {
  static auto* w = new ReconnectWatch();
  return *w;
}

}  // namespace

std::uint64_t reconnect_signal() {
  std::lock_guard lock(reconnect_watch().mutex);
  return reconnect_watch().value;
}

void bump_reconnect_signal() {
  std::set<WaitTimer> woken;
  {
    std::lock_guard lock(reconnect_watch().mutex);
    ++reconnect_watch().value;
    woken.swap(reconnect_watch().waiting);
  }
  // Each timer is cancelled on its own executor, where its wait runs.
  for (const auto& t : woken) asio::post(t->get_executor(), [t] { t->cancel(); });
}

asio::awaitable<bool> wait_reconnect_signal(std::uint64_t seen, std::chrono::milliseconds limit) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, limit);
  {
    std::lock_guard lock(reconnect_watch().mutex);
    if (reconnect_watch().value != seen) co_return true;
    reconnect_watch().waiting.insert(timer);
  }
  struct Leave {
    WaitTimer t;
    ~Leave() {
      std::lock_guard lock(reconnect_watch().mutex);
      reconnect_watch().waiting.erase(t);
    }
  } leave{timer};
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return reconnect_signal() != seen;
}

void recheck_network(bool) {}

bool network_offline() { return false; }

}  // namespace nolm::tunnels
