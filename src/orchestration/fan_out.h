#pragma once
// Runs tasks at the same time inside the caller's own coroutine and gives
// their results in the order of the tasks, whatever order they end in. The
// tasks belong to the caller: a caller that is cancelled cancels them and
// returns only once every one of them has ended. Include only in .cpp
// files: it brings in Asio's parallel groups.

#include <cstddef>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nolm::orchestration {

namespace fan_out_detail {

// The group completes a task that threw with an empty result, so the result
// is held in an optional rather than asking every T for a default.
template <class T>
boost::asio::awaitable<std::optional<T>> run_one(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

}  // namespace fan_out_detail

template <class T>
boost::asio::awaitable<std::vector<T>> all_of(std::vector<boost::asio::awaitable<T>> tasks) {
  namespace asio = boost::asio;
  if (tasks.empty()) co_return std::vector<T>{};
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, fan_out_detail::run_one(std::move(tasks[0])),
                                     asio::deferred));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  for (auto& task : tasks)
    ops.push_back(
        asio::co_spawn(executor, fan_out_detail::run_one(std::move(task)), asio::deferred));
  auto [order, errors, results] =
      co_await asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
  std::vector<T> out;
  out.reserve(results.size());
  for (auto& r : results) out.push_back(std::move(*r));
  co_return out;
}

}  // namespace nolm::orchestration
