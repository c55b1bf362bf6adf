#pragma once
// The blocking pool: file work, lock-file waits and other calls that block a
// thread run here, off the runtime's threads. The pool grows on demand up to
// a maximum, so a job waiting on a lock does not starve the jobs behind it,
// and a thread left idle for a while ends, down to one.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.h"

namespace nolm::runtime {

namespace asio = boost::asio;

// The cause given when a job cannot deliver its result.
inline constexpr const char* kBackgroundTaskFailed = "background task failed";

class BlockingPool {
 public:
  static constexpr std::chrono::milliseconds kIdleLimit{10'000};

  explicit BlockingPool(std::size_t max_threads = 512,
                        std::chrono::milliseconds idle_limit = kIdleLimit);
  ~BlockingPool();  // shutdown()
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // The main program's pool, built on first use and never destroyed.
  static BlockingPool& global();

  // Takes no new jobs, waits for the running ones and fails the queued ones.
  void shutdown();

  // Threads alive now, idle ones included.
  std::size_t thread_count() const;

  // Runs `job` on the pool, with the caller's task marks (task_marks.h), and
  // resumes on the caller's executor. False when
  // the job threw or never ran because the pool was shut down.
  asio::awaitable<bool> run(std::move_only_function<void()> job);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// co_await spawn_blocking(pool, fn): fn's result, or "background task failed"
// when fn throws or the pool is shut down.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<Result<R>> spawn_blocking(BlockingPool& pool, F fn) {
  static_assert(!std::is_reference_v<R>, "a blocking job returns a value");
  if constexpr (std::is_void_v<R>) {
    if (!co_await pool.run([&fn] { fn(); })) co_return std::unexpected(kBackgroundTaskFailed);
    co_return Result<R>{};
  } else {
    std::optional<R> out;
    if (!co_await pool.run([&fn, &out] { out.emplace(fn()); }) || !out) {
      co_return std::unexpected(kBackgroundTaskFailed);
    }
    co_return std::move(*out);
  }
}

// spawn_blocking on the global pool.
template <class F>
auto spawn_blocking(F fn) {
  return spawn_blocking(BlockingPool::global(), std::move(fn));
}

}  // namespace nolm::runtime
