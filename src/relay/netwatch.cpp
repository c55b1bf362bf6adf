/*
 * Reports network changes and wake-ups from sleep through a small queue. A detached thread runs
 * the notifier and bumps a shared counter, while a background coroutine waits for that counter or
 * for a regular tick and pushes a reason for the receiver to pop. Dropping the receiver closes the
 * queue and signals the thread, and the thread's end in turn wakes the coroutine, which then finds
 * the queue closed and finishes. The thread holds just the shared part, the coroutine the whole
 * state.
 */
#include "relay/netwatch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "relay/support.h"
#include "runtime/background.h"
#include "runtime/on_strand.h"
#include "runtime/thread_setup.h"
#include "runtime/watch.h"

namespace nolm::relay {

namespace {

using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

// The error is passed by value, so building the string cannot change it first.
std::string errno_text(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// What the thread, the timer task and the receiver share.
struct Shared {
  runtime::Watch<uint64_t> changes;  // bumped per change; closed when the thread ends
  int stop_fd = -1;                  // an eventfd that ends the thread
  ~Shared() {
    if (stop_fd >= 0) ::close(stop_fd);
  }
  void stop_thread() const {
    uint64_t one = 1;
    if (stop_fd < 0) return;
    // watch_netlink polls this descriptor without reading it, so it stays readable: a stop that
    // comes before the thread reaches poll is not lost.
    [[maybe_unused]] auto n = ::write(stop_fd, &one, sizeof one);
  }
};

}  // namespace

struct NetwatchReceiver::State {
  runtime::Queue<NetChange> channel{4};
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

NetwatchReceiver::NetwatchReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
NetwatchReceiver::NetwatchReceiver(NetwatchReceiver&&) noexcept = default;
NetwatchReceiver& NetwatchReceiver::operator=(NetwatchReceiver&& other) noexcept {
  if (this != &other) {
    // The old state is handed to a temporary whose destructor shuts that watcher down. Merely
    // overwriting the pointer would leave it running, because the timer task holds a reference of
    // its own.
    NetwatchReceiver gone(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}
NetwatchReceiver::~NetwatchReceiver() {
  // A moved-from receiver has no state left to end.
  if (!state_) return;
  // Closed before the thread is stopped, so that the timer task, woken by the thread's end,
  // already sees a closed queue.
  state_->channel.close();
  state_->shared->stop_thread();
}

asio::awaitable<std::optional<NetChange>> NetwatchReceiver::next() {
  co_return co_await state_->channel.pop();
}
std::optional<NetChange> NetwatchReceiver::try_next() { return state_->channel.try_pop(); }
size_t NetwatchReceiver::pending() const { return state_->channel.size(); }

bool woke_between(Steady::duration monotonic, Wall::duration wall, std::chrono::seconds jump) {
  if (wall < Wall::duration::zero()) wall = Wall::duration::zero();
  const auto wall_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall);
  const auto mono_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(monotonic);
  if (wall_ns < mono_ns) return false;
  // The cast drops fractions. With a jump of 45 s and 5 s of monotonic time, 50 s on the wall
  // clock counts as sleep, while 49.9 s gives 44 and does not.
  return std::chrono::duration_cast<std::chrono::seconds>(wall_ns - mono_ns) >= jump;
}

Result<void> watch_netlink(int stop_fd, const ChangeSignal& signal) {
  // Non-blocking, because the inner loop reads until nothing is left; a blocking recv would hang
  // there and miss `stop_fd`.
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return std::unexpected(errno_text("netlink socket", errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return std::unexpected(errno_text("netlink bind", errno));
  char buffer[16384];
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text("poll", errno));
    }
    // Tested first, so a stop wins over messages that are still waiting.
    if (fds[1].revents != 0) return {};
    if (fds[0].revents == 0) continue;
    bool changed = false;
    while (true) {
      // The contents are not parsed: any message from the joined groups counts as a change.
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        changed = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Messages were lost: something changed, we do not know what.
      if (n < 0 && errno == ENOBUFS) {
        changed = true;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return std::unexpected(n == 0 ? std::string("netlink socket closed")
                                    : errno_text("netlink recv", errno));
    }
    // One signal per drained burst, however many messages it held.
    if (changed) signal();
  }
}

namespace {

asio::awaitable<void> timer_task(std::shared_ptr<NetwatchReceiver::State> state,
                                 NetwatchOptions options) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto& changes = state->shared->changes;
  auto mono = [&] { return options.monotonic ? options.monotonic() : Steady::now(); };
  auto wall = [&] { return options.wall ? options.wall() : Wall::now(); };
  asio::steady_timer timer(executor);
  // Ticks follow a fixed schedule that changes do not push back: with a 5 s tick, a change at 3 s
  // leaves the next tick at 5 s.
  auto next_tick = Steady::now() + options.tick;
  auto last_mono = mono();
  auto last_wall = wall();
  bool watching_changes = true;
  uint64_t seen = changes.get().second;
  auto send = [&](NetChange reason) -> asio::awaitable<bool> {
    co_return co_await state->channel.push(reason);
  };
  while (!state->channel.closed()) {
    timer.expires_at(next_tick);
    bool ticked = true;
    if (watching_changes) {
      // as_tuple turns the cancellation of the timer into a value, so losing the race does not
      // throw. Index 0 is the timer, 1 the change.
      auto first = co_await runtime::on_strand(
          timer.async_wait(asio::as_tuple(asio::use_awaitable)) || changes.changed(seen));
      ticked = first.index() == 0;
    } else {
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (state->channel.closed()) break;
    if (ticked) {
      next_tick += options.tick;
      auto now_mono = mono();
      auto now_wall = wall();
      bool woke = woke_between(now_mono - last_mono, now_wall - last_wall, options.jump);
      // The baseline moves on at each tick, so one sleep is reported once and slow clock drift
      // does not add up.
      last_mono = now_mono;
      last_wall = now_wall;
      if (woke && !co_await send(NetChange::Woke)) break;
      continue;
    }
    if (changes.closed()) {
      // With the thread gone no further change can come, so the loop goes on with ticks alone and
      // still notices sleep.
      watching_changes = false;
      continue;
    }
    // Debounce: a second with no further change, or the thread gone.
    seen = changes.get().second;
    asio::steady_timer quiet(executor);
    // With a debounce of 1 s, changes at 0, 0.4 and 1.5 s each fall before the end of a quiet
    // period, so a single reason is sent at about 3 s.
    while (true) {
      quiet.expires_after(options.debounce);
      co_await quiet.async_wait(asio::as_tuple(asio::use_awaitable));
      auto [value, version] = changes.get();
      if (version == seen || changes.closed()) break;
      seen = version;
    }
    if (!co_await send(NetChange::NetworkChanged)) break;
  }
}

}  // namespace

NetwatchReceiver netwatch_subscribe(NetwatchOptions options) {
  auto state = std::make_shared<NetwatchReceiver::State>();
  auto shared = state->shared;
  shared->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Copied now, because `options` is moved into the timer task below.
  auto notifier = options.notifier ? options.notifier : watch_netlink;
  try {
    // A failed eventfd and a failed thread start end in the same handler, which closes `changes`
    // so that the task relies on ticks.
    if (shared->stop_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    std::thread([shared, notifier] {
      runtime::prepare_thread("netwatch");
      auto watched =
          notifier(shared->stop_fd, [&] { shared->changes.modify([](uint64_t& n) { ++n; }); });
      if (!watched) tunnel_log("netwatch", "not watching the network: " + watched.error());
      // Runs whether the notifier was stopped or failed, as the timer task learns from it that the
      // thread is gone.
      shared->changes.close();
    }).detach();
  } catch (const std::system_error& e) {
    tunnel_log("netwatch", std::string("not watching the network: ") + e.what());
    shared->changes.close();
  }
  runtime::spawn_background(timer_task(state, std::move(options)));
  return NetwatchReceiver(std::move(state));
}

}  // namespace nolm::relay
