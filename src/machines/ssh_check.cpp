#include "machines/ssh_check.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "events/event_sink.h"
#include "machines/machine_link.h"
#include "machines/machine_tunnels.h"
#include "runtime/on_strand.h"
#include "ssh/forward.h"

namespace nolm::machines {
namespace {

// Boxed: `||` flattens a variant on its left into its own.
struct Checked {
  SshCheck outcome;
};

asio::awaitable<Checked> probe_and_greet(ssh::Target target, events::EventSink& sink,
                                         const ssh::SshTools& tools) {
  auto forward = co_await ssh::open_ssh_tunnel(target, ssh::server_adding_reporter(sink), tools);
  if (!forward) co_return Checked{std::move(forward.error())};
  auto welcome = co_await machine_hello(tunnel_address(forward->local_port), forward->token);
  if (!welcome) {
    auto line = ssh::last_stderr_line(*forward->stderr_log);
    co_return Checked{ssh::failure(line ? *line : welcome.error())};
  }
  // The forward ends here with ssh; the lasting connection is made apart.
  co_return Checked{SshServerToken{std::move(forward->token)}};
}

}  // namespace

struct AddCancel::Waiter {
  explicit Waiter(const asio::any_io_executor& executor)
      : timer(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;  // touched on its executor only
};

void AddCancel::cancel() {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    for (auto& w : waiters_) {
      if (auto waiter = w.lock()) woken.push_back(std::move(waiter));
    }
    waiters_.clear();
  }
  for (auto& waiter : woken)
    asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
}

bool AddCancel::cancelled() {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

asio::awaitable<void> AddCancel::wait() {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) co_return;
    std::erase_if(waiters_, [](const auto& w) { return w.expired(); });
    waiters_.push_back(waiter);
  }
  (void)co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<SshCheck> check_ssh_server(ssh::Target target, AddCancel& cancel,
                                           events::EventSink& sink, const ssh::SshTools& tools) {
  using namespace asio::experimental::awaitable_operators;
  sink.emit("server_adding", json::to_json(ssh::ConnectStage::Connecting));
  auto first =
      co_await runtime::on_strand(probe_and_greet(std::move(target), sink, tools) || cancel.wait());
  if (first.index() == 1 || cancel.cancelled()) co_return Cancelled{};
  co_return std::move(std::get<0>(first).outcome);
}

}  // namespace nolm::machines
