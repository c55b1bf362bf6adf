#include "harness/rpc.h"

#include <array>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <new>
#include <type_traits>

#include "runtime/notify.h"
#include "runtime/runtime.h"

namespace nolm::harness {

// ---------------------------------------------------------------- line queue

namespace detail {

struct LineQueue {
  LineQueue(runtime::PipeWriter to, const asio::any_io_executor& executor)
      : pipe(std::move(to)) {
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

namespace detail {

template <class Handler>
const Parked::Ops Parked::ops_for = {
    .move =
        [](unsigned char* to, unsigned char* from) noexcept {
          auto* handler = std::launder(reinterpret_cast<Handler*>(from));
          ::new (to) Handler(std::move(*handler));
          handler->~Handler();
        },
    .destroy =
        [](unsigned char* storage) noexcept {
          std::launder(reinterpret_cast<Handler*>(storage))->~Handler();
        },
    .resume =
        [](unsigned char* storage, asio::any_io_executor work, Resume how) {
          auto* held = std::launder(reinterpret_cast<Handler*>(storage));
          // Wrapped, so Asio runs it on `work` straight away instead of
          // handing it on again to the handler's own executor.
          auto run = [handler = std::move(*held)]() mutable { std::move(handler)(); };
          held->~Handler();
          if (how == Resume::at_once)
            asio::dispatch(work, std::move(run));
          else
            asio::defer(work, std::move(run));
        },
};

template <class Handler>
void Parked::hold(Handler handler, asio::any_io_executor work) {
  // The coroutine's handler is one pointer to its frame: it fits, so a
  // parked waiter costs no allocation.
  static_assert(sizeof(Handler) <= kStorage && alignof(Handler) <= alignof(void*));
  static_assert(std::is_nothrow_move_constructible_v<Handler>);
  reset();
  ::new (storage_) Handler(std::move(handler));
  ops_ = &ops_for<Handler>;
  work_ = std::move(work);
}

Parked::Parked(Parked&& other) noexcept { *this = std::move(other); }

Parked& Parked::operator=(Parked&& other) noexcept {
  if (this == &other) return *this;
  reset();
  if (other.ops_) {
    other.ops_->move(storage_, other.storage_);
    ops_ = std::exchange(other.ops_, nullptr);
    work_ = std::move(other.work_);
  }
  return *this;
}

bool Parked::runs_here() const noexcept {
  if (!ops_) return false;
  using Tracked = decltype(asio::prefer(std::declval<asio::io_context::executor_type>(),
                                        asio::execution::outstanding_work.tracked));
  if (const auto* io = work_.target<Tracked>()) return io->running_in_this_thread();
  if (const auto* io = work_.target<asio::io_context::executor_type>())
    return io->running_in_this_thread();
  return false;
}

void Parked::reset() noexcept {
  if (!ops_) return;
  std::exchange(ops_, nullptr)->destroy(storage_);
  work_ = asio::any_io_executor();
}

void Parked::resume(Resume how) {
  if (!ops_) return;
  const Ops* ops = std::exchange(ops_, nullptr);
  ops->resume(storage_, std::move(work_), how);
}

// The timed waits of one io_context and the one timer that serves them. The
// waits sit in a few queues, each ordered by deadline: waits with the same
// timeout come in deadline order, so each appends to its queue's end and a
// wait costs two short list operations under the lock. The timer stays
// armed at the earliest deadline it was given and moves only for an earlier
// one: a wait that ends first leaves it to fire, find nothing due and move
// on to the next deadline.
class DeadlineSweep : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit DeadlineSweep(asio::execution_context& context) : service(context) {}

  void add(SlotCore& slot, std::chrono::steady_clock::time_point deadline,
           const asio::any_io_executor& executor) {
    std::lock_guard guard(lock_);
    if (shut_) return;
    slot.timed.deadline = deadline;
    link(slot);
    if (!armed_ || deadline < *armed_) {
      if (!timer_) timer_.emplace(executor);
      arm(deadline);
    }
  }

  void remove(SlotCore& slot) {
    std::lock_guard guard(lock_);
    if (slot.timed.queue >= 0) unlink(slot);
  }

 private:
  using Time = std::chrono::steady_clock::time_point;
  struct Queue {
    SlotCore* first = nullptr;
    SlotCore* last = nullptr;
  };
  static constexpr int kQueues = 4;

  void shutdown() override {
    std::lock_guard guard(lock_);
    shut_ = true;
    for (auto& queue : queues_) {
      while (queue.first) unlink(*queue.first);
    }
    timer_.reset();
  }

  // Into the queue whose last deadline is the latest not after this one;
  // else an empty queue; else, out of order, into the queue ending soonest.
  void link(SlotCore& slot) {
    const Time due = slot.timed.deadline;
    int fit = -1, empty = -1, soonest = -1;
    for (int i = 0; i < kQueues; ++i) {
      SlotCore* last = queues_[i].last;
      if (!last) {
        if (empty < 0) empty = i;
        continue;
      }
      if (last->timed.deadline <= due &&
          (fit < 0 || queues_[fit].last->timed.deadline < last->timed.deadline))
        fit = i;
      if (soonest < 0 || last->timed.deadline < queues_[soonest].last->timed.deadline) soonest = i;
    }
    const int index = fit >= 0 ? fit : empty >= 0 ? empty : soonest;
    Queue& queue = queues_[index];
    SlotCore* after = queue.last;
    while (after && due < after->timed.deadline) after = after->timed.earlier;
    SlotCore*& before = after ? after->timed.later : queue.first;
    slot.timed.queue = index;
    slot.timed.earlier = after;
    slot.timed.later = before;
    (before ? before->timed.earlier : queue.last) = &slot;
    before = &slot;
  }

  void unlink(SlotCore& slot) {
    Queue& queue = queues_[slot.timed.queue];
    (slot.timed.earlier ? slot.timed.earlier->timed.later : queue.first) = slot.timed.later;
    (slot.timed.later ? slot.timed.later->timed.earlier : queue.last) = slot.timed.earlier;
    slot.timed.earlier = slot.timed.later = nullptr;
    slot.timed.queue = -1;
  }

  void arm(Time at) {
    armed_ = at;
    timer_->expires_at(at);
    timer_->async_wait([this, generation = ++generation_](const boost::system::error_code&) {
      fired(generation);
    });
  }

  // Marks every wait that is due as expired and wakes its waiter, deferred:
  // it goes on once this handler returns or on another thread, where it
  // leaves its queue under this lock, so a slot is never touched here after
  // the lock is let go.
  void fired(uint64_t generation) {
    std::lock_guard guard(lock_);
    if (shut_ || generation != generation_) return;  // moved meanwhile
    armed_.reset();
    const Time now = std::chrono::steady_clock::now();
    std::optional<Time> next;
    for (auto& queue : queues_) {
      while (queue.first && queue.first->timed.deadline <= now) {
        SlotCore& slot = *queue.first;
        unlink(slot);
        Parked woken;
        {
          std::lock_guard slot_guard(slot.lock);
          slot.expired = true;
          woken = std::move(slot.parked);
        }
        woken.resume(Resume::later);
      }
      if (queue.first && (!next || queue.first->timed.deadline < *next))
        next = queue.first->timed.deadline;
    }
    if (next) arm(*next);
  }

  std::mutex lock_;  // guards everything here and the queue links of the slots
  std::array<Queue, kQueues> queues_{};
  std::optional<asio::steady_timer> timer_;
  std::optional<Time> armed_;  // the timer's expiry while it waits
  uint64_t generation_ = 0;    // of the timer's latest wait
  bool shut_ = false;
};

void SlotCore::restart(uint32_t holders) noexcept {
  sent = sender_gone = receiver_gone = expired = false;
  parked.reset();
  timed = Timed();
  holders_.store(holders, std::memory_order_relaxed);
}

void SlotCore::wake(Resume how) {
  Parked taken;
  {
    std::lock_guard guard(lock);
    taken = std::move(parked);
  }
  taken.resume(how);
}

asio::awaitable<bool> SlotCore::settled_by(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  {
    std::lock_guard guard(lock);
    if (sent || sender_gone) co_return true;
  }
  auto executor = co_await asio::this_coro::executor;
  // Joined before the waiter parks; left however the wait ends.
  struct Leave {
    DeadlineSweep* sweep;
    SlotCore& slot;
    ~Leave() {
      if (sweep) sweep->remove(slot);
    }
  } timed{nullptr, *this};
  if (deadline) {
    timed.sweep =
        &asio::use_service<DeadlineSweep>(asio::query(executor, asio::execution::context));
    timed.sweep->add(*this, *deadline, executor);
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
        parked.hold(std::move(handler), std::move(work));
      },
      asio::use_awaitable);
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
