#include "runtime/blocking.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "runtime/detail/waiter.h"
#include "runtime/task_marks.h"
#include "runtime/thread_setup.h"

namespace nolm::runtime {

namespace {
struct Job;
}

struct BlockingPool::Impl {
  Impl(std::size_t max, std::chrono::milliseconds idle)
      : max_threads(std::max<std::size_t>(1, max)), idle_limit(idle) {}

  void job_done() {
    std::lock_guard guard(lock);
    --in_flight;
  }
  void work();

  const std::size_t max_threads;
  const std::chrono::milliseconds idle_limit;
  mutable std::mutex lock;  // guards everything below
  std::condition_variable job_ready;
  std::condition_variable all_ended;
  bool stopped = false;
  std::size_t in_flight = 0;  // jobs queued or running, to decide when to add a thread
  std::size_t threads = 0;
  std::deque<std::unique_ptr<Job>> queue;
};

namespace {

// One job; destroying it resumes the caller, whether the job ran or the pool
// dropped it unrun at shutdown.
struct Job {
  Job(BlockingPool::Impl* owner, std::move_only_function<void()> work, bool* ran,
      detail::Waiter waiter)
      : owner(owner), work(std::move(work)), ran(ran), waiter(std::move(waiter)) {}
  ~Job() {
    work = nullptr;
    if (counted) owner->job_done();
    std::move(waiter).wake();
  }

  void run() {
    TaskMarksScope scope(marks);
    try {
      work();
      *ran = true;
    } catch (...) {
      // Reported to the caller as "background task failed".
    }
  }

  BlockingPool::Impl* owner;
  std::move_only_function<void()> work;
  bool* ran;  // in the caller's suspended frame
  detail::Waiter waiter;
  std::uint32_t marks = current_task_marks();  // the caller's, taken on its thread
  bool counted = false;
};

}  // namespace

void BlockingPool::Impl::work() {
  std::unique_lock guard(lock);
  for (;;) {
    if (!queue.empty()) {
      std::unique_ptr<Job> job = std::move(queue.front());
      queue.pop_front();
      guard.unlock();
      job->run();
      job.reset();  // resumes the caller; takes the lock itself
      guard.lock();
      continue;
    }
    if (stopped) break;
    // The last thread stays: it sleeps until a job comes instead of waking
    // at every idle limit, so an idle process is not woken.
    auto ready = [this] { return stopped || !queue.empty(); };
    bool woken = true;
    if (threads > 1)
      woken = job_ready.wait_for(guard, idle_limit, ready);
    else
      job_ready.wait(guard, ready);
    // Decided under the lock: a job queued after this sees one thread fewer
    // and starts another when it needs one.
    if (!woken && threads > 1) break;
  }
  --threads;
  if (threads == 0) all_ended.notify_all();
}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_limit)
    : impl_(std::make_unique<Impl>(max_threads, idle_limit)) {}

BlockingPool::~BlockingPool() { shutdown(); }

BlockingPool& BlockingPool::global() {
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard guard(impl_->lock);
  return impl_->threads;
}

void BlockingPool::shutdown() {
  std::deque<std::unique_ptr<Job>> unrun;
  {
    std::unique_lock guard(impl_->lock);
    if (impl_->stopped) return;
    impl_->stopped = true;
    unrun.swap(impl_->queue);
    impl_->job_ready.notify_all();
    // The running jobs finish; every thread then ends.
    impl_->all_ended.wait(guard, [this] { return impl_->threads == 0; });
  }
  unrun.clear();  // fails their callers
}

asio::awaitable<bool> BlockingPool::run(std::move_only_function<void()> job) {
  bool ran = false;
  Impl* impl = impl_.get();
  co_await detail::suspend([&](detail::Waiter waiter) {
    auto owned = std::make_unique<Job>(impl, std::move(job), &ran, std::move(waiter));
    std::lock_guard guard(impl->lock);
    if (impl->stopped) return;  // `owned` dies here and resumes the caller
    owned->counted = true;
    ++impl->in_flight;
    impl->queue.push_back(std::move(owned));
    if (impl->in_flight > impl->threads && impl->threads < impl->max_threads) {
      ++impl->threads;
      std::thread([impl] {
        prepare_thread("nolm-blocking");
        impl->work();
      }).detach();
    } else {
      impl->job_ready.notify_one();
    }
  });
  co_return ran;
}

}  // namespace nolm::runtime
