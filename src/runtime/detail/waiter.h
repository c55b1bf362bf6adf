#pragma once
// A parked coroutine, private to the runtime's .cpp files. The mutex, notify,
// oneshot and blocking pool all park a coroutine in a queue and wake it later
// from whichever thread releases it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <utility>

namespace nolm::runtime::detail {

namespace asio = boost::asio;

class Waiter {
 public:
  template <class Handler>
  explicit Waiter(Handler handler)
      // Counting work keeps the io_context from running dry while the
      // coroutine waits for another thread to wake it.
      : executor_(asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked)),
        resume_([handler = std::move(handler)]() mutable { std::move(handler)(); }) {}

  Waiter(Waiter&&) noexcept = default;
  Waiter& operator=(Waiter&&) noexcept = default;

  // Resumes the coroutine on its own executor, never inline, so the waker
  // may hold no lock of the coroutine's and never runs its code. The counted
  // work travels with the posted handler: once the coroutine may run, this
  // thread touches its io_context no more (the runtime may be gone by then).
  void wake() && {
    auto target = asio::prefer(executor_, asio::execution::outstanding_work.untracked);
    asio::post(target, [work = std::move(executor_), resume = std::move(resume_)]() mutable {
      std::move(resume)();
    });
  }

 private:
  asio::any_io_executor executor_;
  std::move_only_function<void()> resume_;
};

// Suspends the calling coroutine and hands its Waiter to `park`, which either
// stores it or wakes it at once (after re-checking state under its own lock).
template <class Park>
asio::awaitable<void> suspend(Park park) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&park](auto handler) { park(Waiter(std::move(handler))); }, asio::use_awaitable);
}

}  // namespace nolm::runtime::detail
