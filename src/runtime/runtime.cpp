#include "runtime/runtime.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace nolm::runtime {

struct Runtime::Impl {
  explicit Impl(unsigned count) : io(static_cast<int>(count)), work(io.get_executor()) {}

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::mutex threads_lock;  // guards threads and stopped
  std::vector<std::thread> threads;
  bool stopped = false;
};

Runtime::Runtime(Options options) {
  unsigned count = options.threads;
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  impl_ = std::make_unique<Impl>(count);
  impl_->threads.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    impl_->threads.emplace_back([io = &impl_->io] { io->run(); });
  }
}

Runtime::~Runtime() { stop(); }

Runtime& Runtime::global() {
  static Runtime* runtime = new Runtime();
  return *runtime;
}

asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }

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
  if (impl_->io.get_executor().running_in_this_thread()) {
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
      std::fprintf(stderr, "[runtime err] %s\n", e.what());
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
