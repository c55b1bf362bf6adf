#include "runtime/blocking.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/detail/waiter.h"

namespace nolm::runtime {

struct BlockingPool::Impl {
  explicit Impl(std::size_t max) : max_threads(std::max<std::size_t>(1, max)) {}

  // Jobs in the pool or queued for it, to decide when to add a thread.
  void job_done() {
    std::lock_guard guard(lock);
    --in_flight;
  }

  const std::size_t max_threads;
  mutable std::mutex lock;  // guards everything below
  bool stopped = false;
  std::size_t in_flight = 0;
  std::size_t threads = 1;  // the pool's own thread plus `extra`
  std::optional<asio::thread_pool> pool{std::in_place, 1};
  std::vector<std::thread> extra;  // attached to `pool`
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
  bool counted = false;
};

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads) : impl_(std::make_unique<Impl>(max_threads)) {}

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
  {
    std::lock_guard guard(impl_->lock);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  // No job is posted once `stopped` is set, so the pool is ours alone here.
  impl_->pool->stop();
  for (auto& thread : impl_->extra) thread.join();
  impl_->pool->join();
  impl_->pool.reset();  // destroys the queued jobs, failing their callers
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
    if (impl->in_flight > impl->threads && impl->threads < impl->max_threads) {
      ++impl->threads;
      impl->extra.emplace_back([pool = &*impl->pool] { pool->attach(); });
    }
    asio::post(*impl->pool, [owned = std::move(owned)] { owned->run(); });
  });
  co_return ran;
}

}  // namespace nolm::runtime
