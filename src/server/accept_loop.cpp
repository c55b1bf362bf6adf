#include "server/accept_loop.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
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

#include "runtime/runtime.h"
#include "server/connection.h"
#include "server/http_route.h"
#include "server/repeat_log.h"

namespace nolm::server {

struct ConnectionTasks::Running {
  asio::cancellation_signal signal;  // emitted on `executor` only
  asio::any_io_executor executor;
};

struct ConnectionTasks::State {
  std::function<void(std::size_t)> on_count;
  mutable std::mutex mutex;  // guards the two below
  std::map<std::uint64_t, std::shared_ptr<Running>> running;
  std::uint64_t next = 0;

  void counted(std::size_t n) {
    if (on_count) on_count(n);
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
  std::size_t count;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next++;
    state_->running.emplace(id, running);
    count = state_->running.size();
  }
  state_->counted(count);
  // The handler holds the entry, so its signal outlives the task's use of it.
  auto slot = running->signal.slot();
  asio::co_spawn(
      std::move(executor), std::move(task),
      asio::bind_cancellation_slot(slot, [state = state_, running, id](std::exception_ptr) {
        std::size_t left;
        {
          std::lock_guard lock(state->mutex);
          state->running.erase(id);
          left = state->running.size();
        }
        state->counted(left);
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

// Event loops of one thread each for "/file" connections: such a connection
// does its whole work on the thread that took it (its data is usually there
// at once), where on the shared runtime every step could be handed to
// another thread, and most of them were run by one. Made on first use, kept
// for the life of the program like the runtime.
class FileLoops {
 public:
  static FileLoops& get() {
    static FileLoops* loops = new FileLoops();
    return *loops;
  }
  asio::io_context& next() {
    return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
  }

 private:
  FileLoops() {
    unsigned count = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 8u);
    for (unsigned i = 0; i < count; ++i) {
      auto& io = *loops_.emplace_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(io.get_executor());
      std::thread([&io] { io.run(); }).detach();
    }
  }
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::atomic<unsigned> next_{0};
};

// A "/file" request already received moves to one of the file loops; any
// other connection (or one whose request has not come yet) is served on the
// runtime in a strand of its own.
tcp::socket place_connection(tcp::socket socket) {
  auto line = request_line_now(socket);
  if (!line || route_for(*line) != Route::file) return socket;
  boost::system::error_code ec;
  auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return socket;
  int fd = socket.release(ec);
  if (ec) return socket;
  tcp::socket moved(FileLoops::get().next());
  moved.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return moved;
}

}  // namespace

asio::awaitable<void> serve_accept_loop(tcp::acceptor acceptor,
                                        std::shared_ptr<const std::string> token,
                                        std::filesystem::path tunnel_url,
                                        std::function<void(std::size_t)> on_count) {
  ConnectionTasks tasks(std::move(on_count));
  auto serve = [&](tcp::socket accepted) {
    tcp::socket socket = place_connection(std::move(accepted));
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    tcp::endpoint peer = socket.remote_endpoint(ignored);
    ConnectionContext context{beast::tcp_stream(std::move(socket)), peer, token, tunnel_url};
    auto executor = context.stream.get_executor();
    tasks.start(executor, serve_http(std::move(context)));
  };
  // Synchronous accepts below only take what is already queued.
  boost::system::error_code mode_ec;
  acceptor.non_blocking(true, mode_ec);
  for (;;) {
    auto strand = asio::make_strand(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    for (;;) {
      if ((co_await asio::this_coro::cancellation_state).cancelled() !=
          asio::cancellation_type::none) {
        co_return;
      }
      if (ec) break;
      serve(std::move(socket));
      // Connections that queued meanwhile are taken now, in this wake-up,
      // rather than one wake-up of the runtime each.
      if (mode_ec) break;
      socket = acceptor.accept(asio::make_strand(acceptor.get_executor()), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
        break;
      }
    }
    if (ec) {
      // Descriptor exhaustion repeats on every try while it lasts.
      static RepeatLog* accept_errors = new RepeatLog("[serve accept err] ");
      std::string error = ec.message();
      accept_errors->note(acceptor.get_executor(), error, "[serve accept err] " + error);
      if (exhausted(ec)) co_await runtime::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
  }
}

}  // namespace nolm::server
