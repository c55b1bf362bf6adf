#include "harness/rpc.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <deque>

#include "runtime/notify.h"
#include "runtime/runtime.h"

namespace nolm::harness {

// ---------------------------------------------------------------- line queue

namespace detail {

// Only the writer task touches the pipe; senders only append, so no line is
// ever split or interleaved with another.
struct LineQueue {
  explicit LineQueue(runtime::PipeWriter to) : pipe(std::move(to)) {}
  std::mutex lock;
  std::deque<std::string> lines;  // guarded by lock: without their line ends
  size_t senders = 0;             // guarded by lock
  bool closed = false;            // guarded by lock: the writer has ended
  bool finishing = false;         // guarded by lock: no more lines are taken
  runtime::Notify ready;          // a line, the last sender gone, or the end
  runtime::PipeWriter pipe;       // the writer task's alone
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

const std::string kLineEnd = "\n";

// One line at a time, in queue order: its bytes, then "\n". The pipe is not
// buffered, so each line reaches the agent once written. A failed write ends
// the writer; what is still queued is dropped.
asio::awaitable<void> write_lines(std::shared_ptr<detail::LineQueue> queue) {
  for (;;) {
    std::optional<std::string> line;
    bool done = false;
    {
      std::lock_guard guard(queue->lock);
      if (!queue->lines.empty()) {
        line = std::move(queue->lines.front());
        queue->lines.pop_front();
      } else {
        done = queue->senders == 0 || queue->finishing;
      }
    }
    if (done) break;
    if (!line) {
      co_await queue->ready.notified();
      continue;
    }
    if (!co_await queue->pipe.write_all(*line)) break;
    if (!co_await queue->pipe.write_all(kLineEnd)) break;
  }
  {
    std::lock_guard guard(queue->lock);
    queue->closed = true;
    queue->lines.clear();
  }
  queue->pipe.close();
}

}  // namespace

LineSender spawn_stdin_writer(const asio::any_io_executor& executor, runtime::PipeWriter pipe) {
  auto queue = std::make_shared<detail::LineQueue>(std::move(pipe));
  LineSender sender(queue);
  asio::co_spawn(executor, write_lines(std::move(queue)), asio::detached);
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
