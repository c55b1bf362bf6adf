#include "harness/rpc.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/notify.h"
#include "runtime/runtime.h"

namespace nolm::harness {

// ---------------------------------------------------------------- line queue

namespace detail {

struct LineQueue {
  LineQueue(runtime::PipeWriter to, const asio::any_io_executor& executor) : pipe(std::move(to)) {
    if (runtime::is_loop(executor)) {
      if (auto* io = executor.target<asio::io_context::executor_type>()) loop = *io;
    }
  }
  // True on the writer's own loop: there the writer takes a line once the
  // sending task parks, together with what the loop's other tasks send
  // before then, so a burst goes out in one write at no hand-over.
  bool on_writer_loop() const { return loop && loop->running_in_this_thread(); }
  std::mutex lock;
  std::string queued;        // guarded by lock: whole lines, each with its "\n"
  size_t senders = 0;        // guarded by lock
  bool closed = false;       // guarded by lock: the writer has ended
  bool finishing = false;    // guarded by lock: no more lines are taken
  bool writing = false;      // guarded by lock: a sender or the writer is writing
  bool failed = false;       // guarded by lock: a write failed, the writer ends
  runtime::Notify ready;     // the writer is needed: lines left, the end, a failure
  runtime::PipeWriter pipe;  // used only by whoever set `writing`
  std::optional<asio::io_context::executor_type> loop;  // the writer's, when a loop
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

namespace {

// A sender that found the pipe idle writes its line itself, and then what
// others queued meanwhile, without waiting; once the pipe is full the rest
// goes to the writer task, which waits for room. Lines stay whole and in
// queue order, and a line sent while nothing is in flight costs no hand-over.
void write_now(detail::LineQueue& queue, std::string data) {
  for (;;) {
    size_t done = 0;
    bool failed = false;
    while (done < data.size()) {
      auto written = queue.pipe.write_now(std::string_view(data).substr(done));
      if (!written) failed = true;
      if (!written || *written == 0) break;
      done += *written;
    }
    std::unique_lock guard(queue.lock);
    if (failed) {
      queue.failed = true;
      queue.queued.clear();
    } else if (done < data.size()) {
      data.erase(0, done);
      data += queue.queued;
      queue.queued = std::move(data);
    } else if (!queue.queued.empty()) {
      data.clear();
      data.swap(queue.queued);
      continue;
    }
    queue.writing = false;
    const bool wake = failed || !queue.queued.empty() || queue.finishing;
    guard.unlock();
    if (wake) queue.ready.notify_one();
    return;
  }
}

}  // namespace

Result<> LineSender::send(std::string line) const {
  if (!queue_) return std::unexpected(std::string(kInputPipeClosed));
  line += '\n';
  bool handed_over = false;  // to the writer task, on its own loop
  {
    std::lock_guard guard(queue_->lock);
    if (queue_->closed || queue_->finishing || queue_->failed)
      return std::unexpected(std::string(kInputPipeClosed));
    // Whoever writes, or the writer already told, takes it from here.
    if (queue_->writing || !queue_->queued.empty()) {
      queue_->queued += line;
      return {};
    }
    handed_over = queue_->on_writer_loop();
    if (handed_over) {
      queue_->queued = std::move(line);
    } else {
      queue_->writing = true;
    }
  }
  if (handed_over) {
    queue_->ready.notify_one();
  } else {
    write_now(*queue_, std::move(line));
  }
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

// Writes what senders left queued, all of it in one write per wake-up, so a
// burst of requests costs one system call; waits while a sender writes.
asio::awaitable<void> write_lines(std::shared_ptr<detail::LineQueue> queue) {
  std::string batch;
  for (;;) {
    batch.clear();
    bool done = false;
    {
      std::lock_guard guard(queue->lock);
      if (queue->failed) break;
      if (!queue->writing) {
        batch.swap(queue->queued);
        queue->writing = !batch.empty();
        done = batch.empty() && (queue->senders == 0 || queue->finishing);
      }
    }
    if (done) break;
    if (batch.empty()) {
      co_await queue->ready.notified();
      continue;
    }
    auto written = co_await queue->pipe.write_all(batch);
    std::lock_guard guard(queue->lock);
    queue->writing = false;
    if (!written) break;
  }
  {
    std::lock_guard guard(queue->lock);
    queue->closed = true;
    queue->queued.clear();
  }
  queue->pipe.close();
}

}  // namespace

LineSender spawn_stdin_writer(const asio::any_io_executor& executor, runtime::PipeWriter pipe) {
  auto queue = std::make_shared<detail::LineQueue>(std::move(pipe), executor);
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
