#pragma once
// Runs tasks at the same time on the caller's executor and gives their
// results in the order of the tasks, whatever order they end in. Include
// only in .cpp files: it brings in Asio's channels.

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nolm::orchestration {

namespace fan_out_detail {

using Done = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

template <class T>
boost::asio::awaitable<void> run_one(boost::asio::awaitable<T> task,
                                     std::shared_ptr<std::vector<std::optional<T>>> results,
                                     std::size_t index, std::shared_ptr<Done> done) {
  T value = co_await std::move(task);
  (*results)[index].emplace(std::move(value));
  done->try_send(boost::system::error_code{});
}

}  // namespace fan_out_detail

template <class T>
boost::asio::awaitable<std::vector<T>> all_of(std::vector<boost::asio::awaitable<T>> tasks) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  const std::size_t n = tasks.size();
  auto results = std::make_shared<std::vector<std::optional<T>>>(n);
  auto done = std::make_shared<fan_out_detail::Done>(executor, n);
  for (std::size_t i = 0; i < n; ++i) {
    asio::co_spawn(executor, fan_out_detail::run_one(std::move(tasks[i]), results, i, done),
                   asio::detached);
  }
  for (std::size_t i = 0; i < n; ++i) {
    co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
  }
  std::vector<T> out;
  out.reserve(n);
  for (auto& r : *results) out.push_back(std::move(*r));
  co_return out;
}

}  // namespace nolm::orchestration
