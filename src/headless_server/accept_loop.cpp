#include "headless_server/accept_loop.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "headless_server/connection.h"
#include "headless_server/file_route.h"
#include "headless_server/http_route.h"
#include "headless_server/repeat_log.h"
#include "runtime/on_strand.h"
#include "runtime/runtime.h"
#include "runtime/thread_setup.h"

namespace nolm::server {

struct ConnectionTasks::Running {
  asio::cancellation_signal signal;  // emitted on `executor` only
  asio::any_io_executor executor;
};

struct ConnectionTasks::State {
  // Called under `mutex`, so the counts arrive in the order they were
  // made: two tasks ending at once on two threads never leave a stale one last.
  std::function<void(std::size_t)> on_count;
  mutable std::mutex mutex;  // guards the two below
  std::map<std::uint64_t, std::shared_ptr<Running>> running;
  std::uint64_t next = 0;

  void counted() {
    if (on_count) on_count(running.size());
  }
};

ConnectionTasks::ConnectionTasks(std::function<void(std::size_t)> on_count)
    : state_(std::make_shared<State>()) {
  state_->on_count = std::move(on_count);
}

ConnectionTasks::~ConnectionTasks() {
  std::map<std::uint64_t, std::shared_ptr<Running>> running;
  {
    std::lock_guard lock(state_->mutex);
    running = state_->running;
  }
  for (auto& [id, task] : running) {
    asio::post(task->executor, [task] { task->signal.emit(asio::cancellation_type::terminal); });
  }
}

void ConnectionTasks::start(asio::any_io_executor executor, asio::awaitable<void> task) {
  auto running = std::make_shared<Running>();
  running->executor = executor;
  std::uint64_t id;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next++;
    state_->running.emplace(id, running);
    state_->counted();
  }
  // The handler holds the entry, so its signal outlives the task's use of it.
  auto slot = running->signal.slot();
  asio::co_spawn(
      std::move(executor), std::move(task),
      asio::bind_cancellation_slot(slot, [state = state_, running, id](std::exception_ptr) {
        std::lock_guard lock(state->mutex);
        state->running.erase(id);
        state->counted();
      }));
}

std::size_t ConnectionTasks::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->running.size();
}

namespace {

// Errors that repeat at once while they last (no descriptors, no memory):
// a short pause keeps the loop from filling the log while they do.
bool exhausted(const boost::system::error_code& ec) {
  int value = ec.value();
  return ec.category() == boost::system::system_category() &&
         (value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM);
}

// The event loop of one thread that accepts and serves "/file" connections:
// their file work (finding, opening and reading the file) goes to the
// blocking pool, so a slow disk never holds up the loop. Made on first use,
// kept for the life of the program like the runtime.
class FileLoop {
 public:
  static FileLoop& get() {
    static FileLoop* loop = new FileLoop();
    return *loop;
  }
  asio::io_context& accepting() { return io_; }

 private:
  FileLoop() : guard_(io_.get_executor()) {
    // Named for a crash report; it would otherwise carry its starter's name.
    std::thread([this] {
      runtime::prepare_thread("nolm-accept");
      io_.run();
    }).detach();
  }
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
};

struct Accepted {
  int fd = -1;
  tcp::endpoint peer;
  boost::system::error_code ec;
};

// One connection already queued, without waiting: would_block when none is.
// A connection that was reset while it queued is skipped, as the sockets of
// the library do.
Accepted accept_now(tcp::acceptor& acceptor) {
  Accepted accepted;
  for (;;) {
    socklen_t length = static_cast<socklen_t>(accepted.peer.capacity());
    // Never blocking from the start, as the sockets of the library are.
    accepted.fd = ::accept4(acceptor.native_handle(), accepted.peer.data(), &length,
                            SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (accepted.fd >= 0) {
      accepted.peer.resize(length);
      return accepted;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      accepted.ec = asio::error::would_block;
    } else {
      accepted.ec = boost::system::error_code(errno, boost::system::system_category());
    }
    return accepted;
  }
}

struct AcceptLoop {
  tcp::acceptor acceptor;
  asio::any_io_executor runtime;  // where every connection but "/file" is served
  std::shared_ptr<const std::string> token;
  std::filesystem::path tunnel_url;
  std::function<void(std::size_t)> on_count;
};

// A socket on `executor` that owns `fd`; none, and `fd` closed, when it
// cannot take it.
std::optional<tcp::socket> adopt(asio::any_io_executor executor, tcp protocol, int fd) {
  tcp::socket socket(std::move(executor));
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return socket;
}

// A connection whose request has not come yet waits for its first line on
// the accepting thread: a "/file" request a moment behind its connection is
// served there as well, any other handed to the runtime, in a strand of its
// own, with the line already seen.
asio::awaitable<void> serve_when_line_comes(ConnectionContext context,
                                            asio::any_io_executor runtime, tcp protocol) {
  auto line = co_await first_line_within_deadline(context.stream.socket(), true);
  const bool here = !line || route_for(*line) == Route::file;
  context.first_look = FirstLineLook{true, std::move(line)};
  if (here) {
    co_await serve_http(std::move(context));
    co_return;
  }
  auto strand = asio::make_strand(runtime);
  boost::system::error_code ec;
  int fd = context.stream.socket().release(ec);
  if (ec) co_return;
  auto moved = adopt(strand, protocol, fd);
  if (!moved) co_return;
  ConnectionContext there{beast::tcp_stream(std::move(*moved)), context.peer, context.serve_token,
                          std::move(context.tunnel_url)};
  there.first_look = std::move(context.first_look);
  there.answer_limits = context.answer_limits;
  co_await runtime::await_on(strand, serve_http(std::move(there)));
}

// Every connection is tuned and runs as a task of its own: a "/file"
// request, or a connection whose request has not come yet, on the accepting
// thread; any other on the runtime in a strand of its own.
void serve_accepted(ConnectionTasks& tasks, const AcceptLoop& loop, tcp protocol,
                    Accepted accepted) {
  FirstLineLook look = request_line_now(accepted.fd);
  const bool file = look.line && route_for(*look.line) == Route::file;
  const bool waiting = !look.decided;
  asio::any_io_executor executor;
  if (file || waiting) {
    executor = FileLoop::get().accepting().get_executor();
  } else {
    executor = asio::make_strand(loop.runtime);
  }
  auto socket = adopt(executor, protocol, accepted.fd);
  if (!socket) return;
  boost::system::error_code ec;
  socket->set_option(tcp::no_delay(true), ec);
  ConnectionContext context{beast::tcp_stream(std::move(*socket)), accepted.peer, loop.token,
                            loop.tunnel_url};
  context.first_look = std::move(look);
  if (file || waiting) {
    tasks.start(std::move(executor),
                serve_when_line_comes(std::move(context), loop.runtime, protocol));
    return;
  }
  tasks.start(std::move(executor), serve_http(std::move(context)));
}

asio::awaitable<void> accept_connections(AcceptLoop loop) {
  ConnectionTasks tasks(std::move(loop.on_count));
  boost::system::error_code ec;
  const tcp protocol = loop.acceptor.local_endpoint(ec).protocol();
  // Taking everything queued needs a socket that never blocks; without it,
  // one connection a wake-up.
  loop.acceptor.non_blocking(true, ec);
  const bool drain = !ec;
  auto state = co_await asio::this_coro::cancellation_state;
  auto cancelled = [&state] { return state.cancelled() != asio::cancellation_type::none; };
  for (;;) {
    auto [wait_ec] = co_await loop.acceptor.async_wait(tcp::acceptor::wait_read,
                                                       asio::as_tuple(asio::use_awaitable));
    if (cancelled()) co_return;
    Accepted accepted;
    if (wait_ec == asio::error::operation_aborted) co_return;  // the socket was closed
    if (wait_ec) {
      accepted.ec = wait_ec;
    } else {
      // Every connection queued meanwhile is taken in this wake-up.
      for (;;) {
        accepted = accept_now(loop.acceptor);
        if (accepted.ec) break;
        serve_accepted(tasks, loop, protocol, std::move(accepted));
        if (cancelled()) co_return;
        if (!drain) break;
      }
      // Without draining, the loop leaves after one connection with no error.
      if (!accepted.ec || accepted.ec == asio::error::would_block) continue;
    }
    std::string error = accepted.ec.message();
    if (!exhausted(accepted.ec)) {
      log_line("[serve accept err] " + error);
      continue;
    }
    // Descriptor exhaustion repeats on every try while it lasts (the
    // connection stays queued): folded, and a pause, not a spin.
    static RepeatLog* accept_errors = new RepeatLog("[serve accept err] ");
    accept_errors->note(loop.acceptor.get_executor(), error, "[serve accept err] " + error);
    co_await runtime::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

Result<tcp::acceptor> move_to_accept_thread(tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  auto protocol = acceptor.local_endpoint(ec).protocol();
  if (ec) return std::unexpected(ec.message());
  // A copy of the descriptor is set up there first, so a failure leaves the
  // old acceptor as it was.
  int fd = ::fcntl(acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    return std::unexpected(
        boost::system::error_code(errno, boost::system::system_category()).message());
  }
  tcp::acceptor moved(FileLoop::get().accepting());
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(ec.message());
  }
  // Released, not closed: a close would leave the listening socket in the
  // old loop's epoll set (the copy keeps it open, and the set holds the
  // socket, not the descriptor), and every connection would then wake that
  // loop's threads for nothing. Releasing takes it out of the set first.
  int old = acceptor.release(ec);
  if (!ec)
    ::close(old);
  else
    acceptor.close(ec);
  return moved;
}

asio::awaitable<void> serve_select_loop(tcp::acceptor acceptor, asio::any_io_executor runtime,
                                        std::shared_ptr<const std::string> token,
                                        std::filesystem::path tunnel_url,
                                        std::function<void(std::size_t)> on_count) {
  // The loop runs where the acceptor is; dropping this task cancels it there.
  auto where = acceptor.get_executor();
  AcceptLoop loop{std::move(acceptor), std::move(runtime), std::move(token), std::move(tunnel_url),
                  std::move(on_count)};
  co_await runtime::await_on(where, accept_connections(std::move(loop)));
}

}  // namespace nolm::server
