#include "runtime/runtime.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "runtime/thread_setup.h"

namespace nolm::runtime {

namespace {

// An io_context whose services can be shut down apart from being destroyed:
// the shared context and the loops hold each other's objects in their
// pending tasks, so every context is shut down before any is destroyed.
struct Context : asio::io_context {
  using io_context::destroy;
  using io_context::io_context;
  using io_context::shutdown;
};

// Tells code holding only an executor which runtime it runs on.
struct LoopDirectory : asio::execution_context::service {
  static inline asio::execution_context::id id;
  explicit LoopDirectory(asio::execution_context& context) : service(context) {}
  void shutdown() override {}
  const Runtime* runtime = nullptr;  // set before any thread runs
  bool is_loop = false;
};

struct Loop {
  // Hint 1: one thread runs it, so a wake-up runs its handler at once
  // instead of first waking a second thread.
  Context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
};

}  // namespace

struct Runtime::Impl {
  explicit Impl(unsigned count)
      : io(static_cast<int>(count)), work(io.get_executor()), loop_count(count) {}
  ~Impl() {
    work.reset();
    for (auto& loop : loops) loop->work.reset();
    io.shutdown();
    for (auto& loop : loops) loop->io.shutdown();
    for (auto& loop : loops) loop->io.destroy();
    io.destroy();
  }

  Context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  mutable std::mutex threads_lock;  // guards threads, stopped and loops
  std::vector<std::thread> threads;
  bool stopped = false;
  const unsigned loop_count;
  std::vector<std::unique_ptr<Loop>> loops;
  unsigned next_loop = 0;  // guarded by threads_lock

  bool on_own_thread() {
    if (io.get_executor().running_in_this_thread()) return true;
    std::lock_guard lock(threads_lock);
    for (const auto& loop : loops)
      if (loop->io.get_executor().running_in_this_thread()) return true;
    return false;
  }
};

Runtime::Runtime(Options options) {
  unsigned count = options.threads;
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  impl_ = std::make_unique<Impl>(count);
  asio::make_service<LoopDirectory>(impl_->io).runtime = this;
  impl_->threads.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    impl_->threads.emplace_back([io = &impl_->io, i] {
      prepare_thread("nolm-rt-" + std::to_string(i));
      io->run();
    });
  }
}

Runtime::~Runtime() { stop(); }

Runtime& Runtime::global() {
  static Runtime* runtime = new Runtime();
  return *runtime;
}

asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }

asio::any_io_executor Runtime::loop_executor() const {
  std::lock_guard lock(impl_->threads_lock);
  // A stopped runtime runs nothing; its shared context does as well as a loop.
  if (impl_->stopped) return impl_->io.get_executor();
  const unsigned index = impl_->next_loop++ % impl_->loop_count;
  while (impl_->loops.size() <= index) {
    auto loop = std::make_unique<Loop>();
    auto& directory = asio::make_service<LoopDirectory>(loop->io);
    directory.runtime = this;
    directory.is_loop = true;
    loop->thread = std::thread([io = &loop->io, n = impl_->loops.size()] {
      prepare_thread("nolm-loop-" + std::to_string(n));
      io->run();
    });
    impl_->loops.push_back(std::move(loop));
  }
  return impl_->loops[index]->io.get_executor();
}

namespace {

const LoopDirectory* directory_of(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  if (!asio::has_service<LoopDirectory>(context)) return nullptr;
  return &asio::use_service<LoopDirectory>(context);
}

}  // namespace

asio::any_io_executor loop_for(const asio::any_io_executor& executor) {
  const auto* directory = directory_of(executor);
  if (!directory || directory->is_loop || !directory->runtime) return executor;
  return directory->runtime->loop_executor();
}

bool is_loop(const asio::any_io_executor& executor) {
  const auto* directory = directory_of(executor);
  return directory && directory->is_loop;
}

unsigned Runtime::thread_count() const {
  std::lock_guard lock(impl_->threads_lock);
  return static_cast<unsigned>(impl_->threads.size());
}

void Runtime::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->threads_lock);
    if (impl_->stopped) return;
    impl_->stopped = true;
    threads.swap(impl_->threads);
    for (auto& loop : impl_->loops) {
      loop->work.reset();
      loop->io.stop();
      threads.push_back(std::move(loop->thread));
    }
  }
  impl_->work.reset();
  impl_->io.stop();
  for (auto& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // stop() from a task: that thread ends once the task returns
      continue;
    }
    thread.join();
  }
}

void Runtime::run_until_done(asio::awaitable<void> task) {
  if (impl_->on_own_thread()) {
    std::fputs("[runtime err] block_on called on a runtime thread\n", stderr);
    std::abort();
  }
  {
    std::lock_guard lock(impl_->threads_lock);
    if (impl_->stopped) {
      std::fputs("[runtime err] block_on called on a stopped runtime\n", stderr);
      std::abort();
    }
  }
  std::promise<void> done;
  auto finished = done.get_future();
  asio::co_spawn(impl_->io, std::move(task), [&done](std::exception_ptr error) {
    if (error) {
      done.set_exception(error);
    } else {
      done.set_value();
    }
  });
  finished.get();
}

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(impl_->io, std::move(task), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      log_line(std::string("[runtime err] ") + log_safe(e.what()));
    } catch (...) {
      std::fputs("[runtime err] a task failed\n", stderr);
    }
  });
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // A sleep cut short by its task's cancellation ends the task here, as the
  // task's next wait would; returning would run the caller's code after it.
  if (ec != asio::error::operation_aborted) co_return;
  if (!co_await asio::this_coro::throw_if_cancelled()) co_return;
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(ec);
}

}  // namespace nolm::runtime
