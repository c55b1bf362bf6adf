#include "runtime/shared_deadline_timer.h"

#include <array>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace nolm::runtime {

// The timed waits of one io_context and the one timer that serves them. The
// waits sit in a few queues, each ordered by deadline: waits with the same
// timeout come in deadline order, so each appends to its queue's end. The
// timer stays armed at the earliest deadline it was given and moves only for
// an earlier one: a wait that ends first leaves it to fire, find nothing due
// and move on to the next deadline.
class SharedDeadlineTimer : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit SharedDeadlineTimer(asio::execution_context& context) : service(context) {}

  void add(TimedWait& wait, std::chrono::steady_clock::time_point deadline,
           const asio::any_io_executor& executor) {
    std::lock_guard guard(lock_);
    if (shut_) return;
    wait.deadline_ = deadline;
    link(wait);
    if (!armed_ || deadline < *armed_) {
      if (!timer_) timer_.emplace(executor);
      arm(deadline);
    }
  }

  void remove(TimedWait& wait) {
    std::lock_guard guard(lock_);
    if (wait.queue_ >= 0) unlink(wait);
  }

 private:
  using Time = std::chrono::steady_clock::time_point;
  struct Queue {
    TimedWait* first = nullptr;
    TimedWait* last = nullptr;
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
  void link(TimedWait& wait) {
    const Time due = wait.deadline_;
    int fit = -1, empty = -1, soonest = -1;
    for (int i = 0; i < kQueues; ++i) {
      TimedWait* last = queues_[i].last;
      if (!last) {
        if (empty < 0) empty = i;
        continue;
      }
      if (last->deadline_ <= due && (fit < 0 || queues_[fit].last->deadline_ < last->deadline_))
        fit = i;
      if (soonest < 0 || last->deadline_ < queues_[soonest].last->deadline_) soonest = i;
    }
    const int index = fit >= 0 ? fit : empty >= 0 ? empty : soonest;
    Queue& queue = queues_[index];
    TimedWait* after = queue.last;
    while (after && due < after->deadline_) after = after->earlier_;
    TimedWait*& before = after ? after->later_ : queue.first;
    wait.queue_ = index;
    wait.earlier_ = after;
    wait.later_ = before;
    (before ? before->earlier_ : queue.last) = &wait;
    before = &wait;
  }

  void unlink(TimedWait& wait) {
    Queue& queue = queues_[wait.queue_];
    (wait.earlier_ ? wait.earlier_->later_ : queue.first) = wait.later_;
    (wait.later_ ? wait.later_->earlier_ : queue.last) = wait.earlier_;
    wait.earlier_ = wait.later_ = nullptr;
    wait.queue_ = -1;
  }

  void arm(Time at) {
    armed_ = at;
    timer_->expires_at(at);
    timer_->async_wait([this, generation = ++generation_](const boost::system::error_code&) {
      fired(generation);
    });
  }

  // Takes every wait that is due out of its queue and tells it. Each wakes
  // its waiter deferred: the waiter goes on once this handler returns or on
  // another thread, where it disarms its wait under this lock, so a wait is
  // never touched here after the lock is let go.
  void fired(uint64_t generation) {
    std::lock_guard guard(lock_);
    if (shut_ || generation != generation_) return;  // moved meanwhile
    armed_.reset();
    const Time now = std::chrono::steady_clock::now();
    std::optional<Time> next;
    for (auto& queue : queues_) {
      while (queue.first && queue.first->deadline_ <= now) {
        TimedWait& wait = *queue.first;
        unlink(wait);
        wait.deadline_passed();
      }
      if (queue.first && (!next || queue.first->deadline_ < *next)) next = queue.first->deadline_;
    }
    if (next) arm(*next);
  }

  std::mutex lock_;  // guards everything here and the queue links of the waits
  std::array<Queue, kQueues> queues_{};
  std::optional<asio::steady_timer> timer_;
  std::optional<Time> armed_;  // the timer's expiry while it waits
  uint64_t generation_ = 0;    // of the timer's latest wait
  bool shut_ = false;
};

void TimedWait::arm(std::chrono::steady_clock::time_point deadline,
                    const asio::any_io_executor& executor) {
  timer_ = &asio::use_service<SharedDeadlineTimer>(asio::query(executor, asio::execution::context));
  timer_->add(*this, deadline, executor);
}

void TimedWait::disarm() {
  if (timer_) std::exchange(timer_, nullptr)->remove(*this);
}

}  // namespace nolm::runtime
