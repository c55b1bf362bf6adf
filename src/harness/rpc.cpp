#include "harness/rpc.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>

#include "runtime/notify.h"

namespace nolm::harness {

// ---------------------------------------------------------------- line queue

namespace detail {

struct LineQueue {
  std::mutex lock;
  std::deque<std::string> lines;  // guarded by lock
  size_t senders = 0;             // guarded by lock
  bool closed = false;            // guarded by lock: the writer has ended
  bool finishing = false;         // guarded by lock: no more lines are taken
  runtime::Notify ready;          // a line was queued or the last sender left
};

}  // namespace detail

LineSender::LineSender(std::shared_ptr<detail::LineQueue> queue) : queue_(std::move(queue)) {
  std::lock_guard guard(queue_->lock);
  ++queue_->senders;
}

LineSender::LineSender(const LineSender& other) : LineSender(other.queue_) {}

LineSender& LineSender::operator=(const LineSender& other) {
  if (this == &other) return *this;
  LineSender copy(other);
  *this = std::move(copy);
  return *this;
}

LineSender::LineSender(LineSender&& other) noexcept : queue_(std::move(other.queue_)) {}

LineSender& LineSender::operator=(LineSender&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

LineSender::~LineSender() { release(); }

void LineSender::release() {
  auto queue = std::move(queue_);
  if (!queue) return;
  bool last = false;
  {
    std::lock_guard guard(queue->lock);
    last = --queue->senders == 0;
  }
  if (last) queue->ready.notify_one();
}

Result<> LineSender::send(std::string line) const {
  if (!queue_) return std::unexpected(std::string(kInputPipeClosed));
  {
    std::lock_guard guard(queue_->lock);
    if (queue_->closed || queue_->finishing) return std::unexpected(std::string(kInputPipeClosed));
    queue_->lines.push_back(std::move(line));
  }
  queue_->ready.notify_one();
  return {};
}

void LineSender::close() const {
  if (!queue_) return;
  {
    std::lock_guard guard(queue_->lock);
    queue_->finishing = true;
  }
  queue_->ready.notify_one();
}

namespace {

// Writes what is queued, in order, as one write per wake-up: the lines stay
// whole and in queue order, and a burst of requests costs one system call.
asio::awaitable<void> write_lines(std::shared_ptr<detail::LineQueue> queue,
                                  runtime::PipeWriter pipe) {
  std::string batch;
  for (;;) {
    batch.clear();
    bool done = false;
    {
      std::lock_guard guard(queue->lock);
      while (!queue->lines.empty()) {
        batch += queue->lines.front();
        batch += '\n';
        queue->lines.pop_front();
      }
      done = batch.empty() && (queue->senders == 0 || queue->finishing);
    }
    if (done) break;
    if (batch.empty()) {
      co_await queue->ready.notified();
      continue;
    }
    auto written = co_await pipe.write_all(batch);
    if (!written) break;
  }
  {
    std::lock_guard guard(queue->lock);
    queue->closed = true;
    queue->lines.clear();
  }
  pipe.close();
}

}  // namespace

LineSender spawn_stdin_writer(const asio::any_io_executor& executor, runtime::PipeWriter pipe) {
  auto queue = std::make_shared<detail::LineQueue>();
  LineSender sender(queue);
  asio::co_spawn(executor, write_lines(std::move(queue), std::move(pipe)), asio::detached);
  return sender;
}

Result<> queue_json_line(const LineSender& sender, const nlohmann::json& message) {
  std::string line;
  try {
    // Strict UTF-8: a message that cannot be written whole is not sent.
    line = message.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return sender.send(std::move(line));
}

// ---------------------------------------------------------------- replies

std::string to_string(const RpcError& error) {
  return error.message + " (code " + std::to_string(error.code) + ")";
}

namespace detail {

struct SlotCore::Parked {
  asio::any_io_executor work;  // keeps the waiter's io_context from running dry
  std::move_only_function<void()> resume;
};

SlotCore::SlotCore() = default;
SlotCore::~SlotCore() = default;

void SlotCore::wake() {
  std::unique_ptr<Parked> taken;
  {
    std::lock_guard guard(lock);
    taken.swap(parked);
  }
  if (taken) asio::post(taken->work, std::move(taken->resume));
}

asio::awaitable<bool> SlotCore::settled_by(
    std::optional<std::chrono::steady_clock::time_point> deadline, std::shared_ptr<SlotCore> self) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<asio::steady_timer> timer;
  if (deadline) {
    // Started before the waiter parks, and its handler touches only the
    // slot (never the timer), so nothing here races with a resumed waiter.
    timer.emplace(executor, *deadline);
    timer->async_wait([self](const boost::system::error_code& error) {
      if (error) return;
      {
        std::lock_guard guard(self->lock);
        self->expired = true;
      }
      self->wake();
    });
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this](auto handler) {
        auto work = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        std::unique_lock guard(lock);
        if (sent || sender_gone || expired) {
          guard.unlock();
          asio::post(work, std::move(handler));
          return;
        }
        parked = std::make_unique<Parked>(
            Parked{work, [h = std::move(handler)]() mutable { std::move(h)(); }});
      },
      asio::use_awaitable);
  timer.reset();
  std::lock_guard guard(lock);
  co_return sent || sender_gone;
}

}  // namespace detail

std::string unanswered_message(std::string_view method, std::chrono::nanoseconds timeout) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  return std::string(method) + " went unanswered for " + std::to_string(seconds) + "s";
}

std::string never_answered_message(std::string_view method, std::string_view agent) {
  return std::string(method) + " was never answered \u2014 " + std::string(agent) + " exited";
}

std::optional<std::chrono::steady_clock::time_point> deadline_after(
    std::chrono::nanoseconds timeout) {
  auto now = std::chrono::steady_clock::now();
  if (timeout > std::chrono::steady_clock::time_point::max() - now) return std::nullopt;
  return now + timeout;
}

}  // namespace nolm::harness
