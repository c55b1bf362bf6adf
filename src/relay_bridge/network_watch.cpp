#include "relay_bridge/network_watch.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "events/event_sink.h"
#include "http/http_client.h"
#include "runtime/background.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"

namespace nolm::relay_bridge {

namespace {

namespace asio = boost::asio;
using WaitTimer = std::shared_ptr<asio::steady_timer>;

struct OnlineSignal {
  std::mutex mutex;  // guards both below
  std::uint64_t value = 0;
  std::set<WaitTimer> waiting;
};

OnlineSignal& online_signal() {
  static auto* w = new OnlineSignal();
  return *w;
}

struct Check {
  std::mutex mutex;  // guards the fields below
  NetworkCheckOptions options;
  std::optional<std::chrono::steady_clock::time_point> last_success;
  events::EventSink* sink = nullptr;
  std::atomic<bool> offline{false};
  std::atomic<bool> running{false};
  std::atomic<std::uint64_t> started{0};
};

Check& check() {
  static auto* c = new Check();
  return *c;
}

NetworkCheckOptions options() {
  NetworkCheckOptions o;
  {
    std::lock_guard lock(check().mutex);
    o = check().options;
  }
  // Whole-program tests stand a loopback server in for the sites probed, as
  // they reach no network.
  if (const char* probe = std::getenv("NOLM_NETWORK_PROBE"); probe && *probe) o.targets = {probe};
  return o;
}

// Sets the flag; announces a flip when a sink is set. The flag's old value,
// read by the same exchange, so a hint between a read and the write cannot
// hide that the network came back.
bool set_offline(bool offline) {
  auto& c = check();
  const bool was = c.offline.exchange(offline);
  if (was == offline) return was;
  events::EventSink* sink;
  {
    std::lock_guard lock(c.mutex);
    sink = c.sink;
  }
  if (sink) sink->emit("network_changed", nlohmann::json(offline));
  return was;
}

// Every target probed at once: online as soon as one answers, offline once
// all failed.
asio::awaitable<bool> probe(const NetworkCheckOptions& o) {
  if (o.targets.empty()) co_return false;
  struct Results {
    runtime::Watch<std::pair<size_t, bool>> answered{{0, false}};  // how many, any reachable
  };
  auto results = std::make_shared<Results>();
  for (const auto& target : o.targets) {
    auto one = [](std::string url, std::chrono::milliseconds limit,
                  std::shared_ptr<Results> results) -> asio::awaitable<void> {
      http::HttpRequest request;
      request.method = "HEAD";
      request.url = std::move(url);
      request.timeout = limit;
      const bool reached = (co_await http::http_send(std::move(request))).has_value();
      results->answered.modify([reached](std::pair<size_t, bool>& a) {
        ++a.first;
        a.second = a.second || reached;
      });
    };
    runtime::spawn_background(one(target, o.probe_limit, results));
  }
  while (true) {
    auto [answered, version] = results->answered.get();
    if (answered.second) co_return true;
    if (answered.first >= o.targets.size()) co_return false;
    if (!co_await results->answered.changed(version)) co_return false;
  }
}

asio::awaitable<void> run_check(bool force) {
  auto& c = check();
  while (true) {
    const NetworkCheckOptions o = options();
    const bool online = co_await probe(o);
    if (online) {
      std::lock_guard lock(c.mutex);
      c.last_success = std::chrono::steady_clock::now();
    }
    const bool was_offline = set_offline(!online);
    if (online) {
      if (was_offline || force) bump_network_online_signal();
      c.running.store(false);
      co_return;
    }
    co_await runtime::sleep_for(o.retry);
  }
}

}  // namespace

void configure_network_check(NetworkCheckOptions o) {
  std::lock_guard lock(check().mutex);
  check().options = std::move(o);
}

void set_product_site_target(std::string url) {
  std::lock_guard lock(check().mutex);
  auto& targets = check().options.targets;
  if (!targets.empty() && targets.front() == kProductSiteStandIn) targets.front() = std::move(url);
}

std::vector<std::string> network_targets() { return options().targets; }

void set_network_sink(events::EventSink& sink) {
  std::lock_guard lock(check().mutex);
  if (!check().sink) check().sink = &sink;
}

std::uint64_t network_online_signal() {
  std::lock_guard lock(online_signal().mutex);
  return online_signal().value;
}

void bump_network_online_signal() {
  std::set<WaitTimer> woken;
  {
    std::lock_guard lock(online_signal().mutex);
    ++online_signal().value;
    woken.swap(online_signal().waiting);
  }
  // Each timer is cancelled on its own executor, where its wait runs.
  for (const auto& t : woken) asio::post(t->get_executor(), [t] { t->cancel(); });
}

asio::awaitable<bool> wait_network_online_signal(std::uint64_t seen,
                                                 std::chrono::milliseconds limit) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, limit);
  {
    std::lock_guard lock(online_signal().mutex);
    if (online_signal().value != seen) co_return true;
    online_signal().waiting.insert(timer);
  }
  struct Leave {
    WaitTimer t;
    ~Leave() {
      std::lock_guard lock(online_signal().mutex);
      online_signal().waiting.erase(t);
    }
  } leave{timer};
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return network_online_signal() != seen;
}

void nudge_network_check(bool force) {
  auto& c = check();
  {
    std::lock_guard lock(c.mutex);
    if (!force && c.last_success && !c.offline.load() &&
        std::chrono::steady_clock::now() - *c.last_success < c.options.fresh)
      return;
  }
  if (c.running.exchange(true)) return;
  ++c.started;
  runtime::spawn_background(run_check(force));
}

void network_hint(bool online) {
  if (!online) (void)set_offline(true);
  nudge_network_check(true);
}

bool network_offline() { return check().offline.load(); }

std::uint64_t network_checks_started() { return check().started.load(); }

}  // namespace nolm::relay_bridge
