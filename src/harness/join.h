#pragma once
// Runs tasks at the same time and collects their results in task order.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/notify.h"

namespace nolm::harness {

namespace asio = boost::asio;

// Each task's result, or none for a task that ended by an exception.
template <class T>
asio::awaitable<std::vector<std::optional<T>>> join_all(std::vector<asio::awaitable<T>> tasks) {
  struct State {
    std::mutex lock;
    std::vector<std::optional<T>> results;  // guarded by lock
    size_t left = 0;                        // guarded by lock
    runtime::Notify done;
  };
  auto state = std::make_shared<State>();
  state->results.resize(tasks.size());
  state->left = tasks.size();
  auto executor = co_await asio::this_coro::executor;
  for (size_t i = 0; i < tasks.size(); ++i) {
    asio::co_spawn(executor, std::move(tasks[i]), [state, i](std::exception_ptr error, T value) {
      bool last = false;
      {
        std::lock_guard guard(state->lock);
        if (!error) state->results[i].emplace(std::move(value));
        last = --state->left == 0;
      }
      if (last) state->done.notify_one();
    });
  }
  for (;;) {
    {
      std::lock_guard guard(state->lock);
      if (state->left == 0) break;
    }
    co_await state->done.notified();
  }
  std::lock_guard guard(state->lock);
  co_return std::move(state->results);
}

}  // namespace nolm::harness
