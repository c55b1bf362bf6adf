#pragma once
// The process-wide asynchronous runtime: one io_context run by a fixed set of
// threads, a set of one-thread loops beside it, and the bridge from
// synchronous code into coroutines.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace nolm::runtime {

namespace asio = boost::asio;

class Runtime {
 public:
  struct Options {
    unsigned threads = 0;  // 0: one per hardware thread
  };

  explicit Runtime(Options options);
  Runtime() : Runtime(Options{}) {}
  // stop(). Mutexes, notifies and oneshots that may still hold parked
  // coroutines of this runtime must be destroyed before it.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The main program's runtime, built on first use and never destroyed, so
  // tasks still running at exit find it alive.
  static Runtime& global();

  asio::any_io_executor executor() const;
  unsigned thread_count() const;

  // One of the runtime's one-thread loops (as many as it has threads, started
  // on first use), taken in turn. Work that wakes often for little, such as
  // an agent's pipes and the tasks that answer them, runs there without a
  // hand-over: on the shared threads each wake-up first wakes another thread
  // to go on watching the sockets. A task on a loop must never block it.
  asio::any_io_executor loop_executor() const;

  // Runs `task` on the runtime and blocks the calling thread until it ends;
  // an exception of the task is rethrown here. Calling it from one of the
  // runtime's own threads is a programming error and aborts.
  template <class T>
  T block_on(asio::awaitable<T> task);

  // Starts `task` detached. An exception that escapes it is logged as one
  // line "[runtime err] ..." and ends only that task.
  void spawn(asio::awaitable<void> task);

  // Stops the io_context and joins its threads; pending tasks are dropped.
  // Idempotent.
  void stop();

 private:
  void run_until_done(asio::awaitable<void> task);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <class T>
T Runtime::block_on(asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    run_until_done(std::move(task));
  } else {
    std::optional<T> out;
    run_until_done([](asio::awaitable<T> inner, std::optional<T>& slot) -> asio::awaitable<void> {
      slot.emplace(co_await std::move(inner));
    }(std::move(task), out));
    return std::move(*out);
  }
}

// A loop of the runtime that `executor` belongs to (see loop_executor);
// `executor` itself when it is a loop already or belongs to no runtime.
asio::any_io_executor loop_for(const asio::any_io_executor& executor);
// Whether `executor` is one of a runtime's loops.
bool is_loop(const asio::any_io_executor& executor);

// Runtime::global().block_on(task).
template <class T>
T block_on(asio::awaitable<T> task) {
  return Runtime::global().block_on(std::move(task));
}

// Suspends the calling coroutine for `duration` on its own executor. When the
// task is cancelled meanwhile, the sleep throws operation_aborted (unless the
// task turned throw_if_cancelled off, when it just ends early).
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace nolm::runtime
