/*
 * Opens a port of another machine on a loopback port here, in one of two ways: an ssh child
 * process, or a local listener that gives each connection its own WebSocket. forward_dev_port
 * drives both: it copies what it needs from the server's entry under the table lock, builds the
 * forward without the lock, then locks again to record it. A PortForward owns whatever keeps the
 * port open, so dropping the last reference to it ends the forward. Since the table can change
 * while a forward is being built, the second locked step checks the entry afresh.
 */
#include "server_registry/forwards.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "machines/forward_pump.h"
#include "machines/server_socket.h"
#include "runtime/child_process.h"
#include "server_registry/registry.h"
#include "ssh/address.h"
#include "ssh/forward.h"

namespace nolm::servers {

namespace {

using asio::ip::tcp;
using Ended = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Calls read the options through a copy taken under this lock, so a change made meanwhile never
// reaches a caller halfway.
std::mutex g_forward_options_mutex;
ForwardOptions g_forward_options;  // guarded by g_forward_options_mutex

// as_tuple turns a cancelled wait into a returned error code instead of an exception.
asio::awaitable<void> forward_pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

nlohmann::json forward_hello(const std::string& token, std::uint16_t port) {
  return {{"forward", port}, {"token", token}, {"v", 1}};
}

// Cuts after the last "@": "me@box" gives "box", and a destination without one is returned whole.
std::string host_of(const std::string& dest) {
  const auto at = dest.rfind('@');
  return at == std::string::npos ? dest : dest.substr(at + 1);
}

// A completed connection is the whole test; nothing is sent, and the probe is closed at once.
asio::awaitable<bool> port_accepts(std::uint16_t port) {
  tcp::socket probe(co_await asio::this_coro::executor);
  auto [ec] = co_await probe.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                           asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  probe.close(ignored);
  co_return !ec;
}

// Serves one local connection as a forward; its failures are logged only.
asio::awaitable<void> forward_connection(std::shared_ptr<tcp::socket> local, std::string address,
                                         std::string token, std::string name, std::uint16_t port) {
  // The hello names the port, so this WebSocket carries exactly one local connection to it.
  auto opened = co_await machines::open_server_socket(address, forward_hello(token, port),
                                                      forward_options().hello_limit);
  std::optional<std::string> failed;
  if (!opened) {
    // The server answered but did not announce forwarding in its welcome, so pumping bytes to it
    // is not tried.
    failed = opened.error().text;
  } else if (!opened->welcome.forwarding) {
    failed = "Update Nolm on " + name + " to open its dev servers here.";
  }
  if (failed) {
    log_line("[forward " + std::to_string(port) + "] " + log_safe(*failed));
    boost::system::error_code ignored;
    local->close(ignored);
    co_return;
  }
  // The lambda borrows `local` by reference; both outlive the pump because this coroutine waits
  // for it in the same expression.
  co_await opened->ws->visit(
      [&](auto& ws) -> asio::awaitable<void> { co_await machines::forward_pump(ws, *local); });
  boost::system::error_code ignored;
  local->close(ignored);
}

asio::awaitable<void> collect_held(runtime::PipeReader pipe, std::shared_ptr<ssh::StderrLog> log,
                                   std::shared_ptr<Ended> collected) {
  // A destructor does the closing so that the channel also closes when the collector is aborted or
  // throws; ssh_port_forward waits on it.
  struct Closing {
    Ended& channel;
    ~Closing() { channel.close(); }
  } closing{*collected};
  co_await ssh::collect_ssh_stderr(std::move(pipe), std::move(log));
}

}  // namespace

// The two kinds of forward. Dropping one stops it: ssh is killed, the
// serving task is aborted with every connection it carries.
struct PortForward {
  std::uint16_t local_port = 0;
  std::optional<runtime::ChildProcess> ssh;
  std::shared_ptr<ssh::StderrLog> log;
  // ssh's standard-error collector, stopped with the forward; `collected`
  // closes when it ends, however it ends.
  std::optional<TaskHandle> collector;
  std::shared_ptr<Ended> collected;
  std::optional<TaskHandle> serving;

  // Not copyable, because the destructor aborts the tasks and a copy would stop them for the other
  // holder. It is shared through a shared_ptr instead.
  PortForward() = default;
  PortForward(const PortForward&) = delete;
  PortForward& operator=(const PortForward&) = delete;
  ~PortForward() {
    if (serving) serving->abort();
    if (collector) collector->abort();
  }
  // A forward without ssh counts as live for as long as it is kept. With ssh, only a reported exit
  // status makes it dead; a failed status query still counts as running.
  bool live() {
    if (!ssh) return true;
    auto status = ssh->try_wait();
    return !status || !status->has_value();
  }
};

void set_forward_options(ForwardOptions options) {
  std::lock_guard lock(g_forward_options_mutex);
  g_forward_options = std::move(options);
}

ForwardOptions forward_options() {
  std::lock_guard lock(g_forward_options_mutex);
  return g_forward_options;
}

std::optional<std::uint16_t> forward_local_port(ServerEntry& entry, std::uint16_t remote_port) {
  auto it = entry.forwards.find(remote_port);
  // A dead forward is reported as absent, which lets forward_dev_port build a new one and replace
  // it.
  if (it == entry.forwards.end() || !it->second->live()) return std::nullopt;
  return it->second->local_port;
}

asio::awaitable<void> accept_forward_connections(int listener, std::string address,
                                                 std::string token, std::string name,
                                                 std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  // From here the acceptor owns the descriptor and closes it. When the assignment fails it owns
  // nothing, so the descriptor is closed by hand. The listener must be an IPv4 one.
  acceptor.assign(tcp::v4(), listener, ec);
  if (ec) {
    ::close(listener);
    co_return;
  }
  // The connection tasks of this loop, aborted with it; an ended one leaves
  // the set at the next accept, its result discarded.
  struct Task {
    TaskHandle handle;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  // Being a local of the coroutine, the set is destroyed however the loop ends, and that aborts
  // the connections still running.
  struct TaskSet {
    std::vector<Task> tasks;
    ~TaskSet() {
      for (auto& task : tasks) task.handle.abort();
    }
  } set;
  for (;;) {
    auto [error, accepted] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // Checked even after a successful accept, so that no connection is started once the loop has
    // been cancelled.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    if (error == asio::error::operation_aborted) co_return;
    if (error) continue;
    // Done before the new task is added, so the set holds only running connections and those that
    // ended since the previous accept.
    std::erase_if(set.tasks, [](const Task& task) { return task.ended->load(); });
    // Shared by the set's entry and the task, since either may go first.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // The lambda captures nothing and takes everything as parameters, which the coroutine frame
    // stores. Captures would live in `task`, which is gone at the end of this iteration while the
    // coroutine still runs.
    auto task = [](std::shared_ptr<tcp::socket> local, std::string address, std::string token,
                   std::string name, std::uint16_t port,
                   std::shared_ptr<std::atomic<bool>> ended) -> asio::awaitable<void> {
      // Marks the task as ended on every way out, an abort included.
      struct Ending {
        std::atomic<bool>& ended;
        ~Ending() { ended.store(true); }
      } ending{*ended};
      co_await forward_connection(std::move(local), std::move(address), std::move(token),
                                  std::move(name), port);
    };
    // The address, token and name are copied for each connection because later ones need them too;
    // the accepted socket is moved.
    set.tasks.push_back({TaskHandle::spawn(task(std::make_shared<tcp::socket>(std::move(accepted)),
                                                address, token, name, port, ended)),
                         ended});
  }
}

namespace {

asio::awaitable<Result<std::shared_ptr<PortForward>>> ssh_port_forward(const ssh::Target& target,
                                                                       std::uint16_t remote) {
  const auto options = forward_options();
  // The port is only picked here and ssh is to open it later, so success is judged below by
  // whether the port accepts.
  auto local = options.tools.free_port();
  if (!local) co_return std::unexpected("no free local port: " + local.error());
  runtime::Command command;
  command.argv = ssh::ssh_forward_args(options.tools.ssh, *local, "localhost", remote, target);
  command.env = runtime::Environment::current();
  // It dies with this program, killed outright included, and the far
  // session with it.
  command.std_in = runtime::Stdio::null();
  command.std_out = runtime::Stdio::null();
  command.std_err = runtime::Stdio::piped();
  command.die_with_parent = true;
  auto executor = co_await asio::this_coro::executor;
  auto child = runtime::ChildProcess::spawn(executor, command);
  if (!child) co_return std::unexpected("could not run ssh: " + child.error().text);
  // Made before any waiting, so every failure below, or an abort, drops it and stops ssh with it.
  auto forward = std::make_shared<PortForward>();
  forward->local_port = *local;
  forward->ssh.emplace(std::move(*child));
  forward->log = std::make_shared<ssh::StderrLog>();
  forward->collected = std::make_shared<Ended>(executor);
  // Without a pipe nothing will ever close the channel, so it is closed at once and the wait for
  // ssh's last words returns immediately.
  if (auto pipe = forward->ssh->take_stderr()) {
    forward->collector =
        TaskHandle::spawn(collect_held(std::move(*pipe), forward->log, forward->collected));
  } else {
    forward->log->ended = true;
    forward->collected->close();
  }
  const auto deadline = std::chrono::steady_clock::now() + options.open_limit;
  const std::string host = host_of(target.dest);
  // Each round tries the port, then looks for an exit, then checks the deadline. In that order an
  // ssh that has died is reported with its own message and not as a timeout.
  for (;;) {
    if (co_await port_accepts(*local)) co_return forward;
    auto status = forward->ssh->try_wait();
    if (status && status->has_value()) {
      // What ssh said last, once its collector has ended (at most 1 s): a
      // child of ssh may hold the pipe open after it exited.
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer limit(executor, std::chrono::seconds(1));
      // Whichever finishes first cancels the other. Reading the log before the collector ends
      // could miss the line that explains the exit.
      co_await (forward->collected->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                limit.async_wait(asio::as_tuple(asio::use_awaitable)));
      const auto line = ssh::last_stderr_line(*forward->log);
      co_return std::unexpected("Could not forward port " + std::to_string(remote) + " from " +
                                host + ": " + line.value_or("ssh exited"));
    }
    if (std::chrono::steady_clock::now() >= deadline)
      co_return std::unexpected(host + " did not open port " + std::to_string(remote) + " in time");
    co_await forward_pause(std::chrono::milliseconds(100));
  }
}

asio::awaitable<Result<std::shared_ptr<PortForward>>> tunnel_forward(std::string address,
                                                                     std::string token,
                                                                     std::string name,
                                                                     std::uint16_t remote) {
  // The probe settles whether the server can be reached and forwards at all before a local port is
  // opened; otherwise the caller would get a port on which every connection fails.
  auto probe_or = co_await machines::open_server_socket(address, forward_hello(token, remote),
                                                        forward_options().hello_limit);
  if (!probe_or) co_return std::unexpected(std::move(probe_or.error().text));
  auto probe = std::move(*probe_or);
  if (!probe.welcome.forwarding)
    co_return std::unexpected("Update Nolm on " + name + " to open its dev servers here.");
  // The probe has served its purpose, as forward_connection opens a WebSocket for each local
  // connection.
  probe.ws.reset();
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  // Both parts are numeric, so no name lookup takes place; port 0 lets the system choose a free
  // port.
  auto [resolve_error, addresses] = co_await resolver.async_resolve(
      "127.0.0.1", "0", tcp::resolver::numeric_host | tcp::resolver::numeric_service,
      asio::as_tuple(asio::use_awaitable));
  tcp::acceptor listener(executor);
  boost::system::error_code ec = resolve_error;
  std::string why = resolve_error ? resolve_error.message() : "could not resolve to any address";
  bool bound_one = false;
  // The first address that opens, binds and listens is used. After a failure the listener is
  // closed, since an open one cannot be opened again, and `why` keeps the latest reason.
  for (const auto& address : addresses) {
    ec.clear();
    listener.open(address.endpoint().protocol(), ec);
    if (!ec) listener.bind(address.endpoint(), ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      bound_one = true;
      break;
    }
    why = ec.message();
    boost::system::error_code ignored;
    listener.close(ignored);
  }
  if (!bound_one) co_return std::unexpected("no free local port: " + why);
  // Asked of the socket because the port bound was 0; this is the number the system chose.
  tcp::endpoint bound = listener.local_endpoint(ec);
  if (ec) co_return std::unexpected("no free local port: " + ec.message());
  auto forward = std::make_shared<PortForward>();
  forward->local_port = bound.port();
  // release() gives up the descriptor without closing it, and the accept loop takes it over. It is
  // already listening, so a connection arriving before the loop starts waits in the backlog.
  forward->serving = TaskHandle::spawn(accept_forward_connections(
      listener.release(), std::move(address), std::move(token), std::move(name), remote));
  co_return forward;
}

}  // namespace

asio::awaitable<Result<std::uint16_t>> forward_dev_port(std::string id, std::uint16_t remote_port) {
  // Copies, because an entry found under the lock may change or be removed once the lock is
  // released.
  struct Copied {
    std::string name;
    std::optional<ssh::Target> target;
    std::optional<std::pair<std::string, std::string>> link;
  };
  auto copied =
      CO_TRY(with_servers([&]() -> std::expected<std::variant<std::uint16_t, Copied>, std::string> {
        ServerEntry* e = find_entry(id);
        if (!e) return std::unexpected(std::string("that server is no longer on the list"));
        // Comes before the status checks: a live forward answers straight away and nothing new is
        // built.
        if (auto port = forward_local_port(*e, remote_port)) return *port;
        if (e->status != ServerStatus::Connected)
          return std::unexpected(e->config.name + " is not connected");
        if (e->via) {
          return std::unexpected(e->config.name +
                                 " is reached through another server, so its dev servers don't "
                                 "open here yet.");
        }
        return Copied{e->config.name, e->config.ssh, e->link};
      }));
  if (auto* port = std::get_if<std::uint16_t>(&copied)) co_return *port;
  auto& from = std::get<Copied>(copied);
  Result<std::shared_ptr<PortForward>> made;
  // The SSH target wins when an entry has both; the link's address and token serve only entries
  // without one.
  if (from.target) {
    made = co_await ssh_port_forward(*from.target, remote_port);
  } else if (from.link) {
    made = co_await tunnel_forward(from.link->first, from.link->second, from.name, remote_port);
  } else {
    co_return std::unexpected(from.name + " is not connected");
  }
  if (!made) co_return std::unexpected(made.error());
  // Dropped outside the lock when it is not kept.
  std::shared_ptr<PortForward> unused = *made;
  auto recorded = with_servers([&]() -> Result<std::uint16_t> {
    ServerEntry* e = find_entry(id);
    if (!e || e->status != ServerStatus::Connected)
      return std::unexpected(std::string("lost the connection to the server"));
    // Two calls for port 3000 can both build a forward. If the first recorded local port 40001,
    // the second finds it here, also answers 40001, and its own forward is dropped on return.
    if (auto port = forward_local_port(*e, remote_port)) return *port;
    // Also replaces a dead forward recorded for the same port.
    e->forwards.insert_or_assign(remote_port, *made);
    unused.reset();
    return (*made)->local_port;
  });
  co_return recorded;
}

}  // namespace nolm::servers
