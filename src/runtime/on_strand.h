#pragma once
// `co_await on_strand(a || b)`: the operators of awaitable_operators (`||`,
// `&&`) start their operands on the caller's executor and cancel the others
// through cancellation signals once one ends. The signals are not
// thread-safe: on the runtime's shared threads a loser's cancellation raced
// its own completion on another thread (a use after free in a timer's
// cancellation, seen by both sanitizers). On a strand of the caller's
// executor the operands take turns.
//
// `co_await await_on(where, task)`: the task run on another (serial)
// executor, the caller's cancellation handed over to it. Boost 1.81's
// co_spawn hands it over by posting a pointer into the caller's slot to
// `where`: a task that ended first took the slot's handler with it before
// the post ran, and the post then wrote into freed memory (a crash in a
// registry's teardown while an SSH probe ended). Here the post shares the
// signal, and a task that ended takes no more.
//
// Include only where these are used.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/runtime.h"

namespace nolm::runtime {

namespace asio = boost::asio;

namespace detail {

struct HandedCancel {
  asio::cancellation_signal signal;
  // Set on the task's executor as the task ends; read there before emitting.
  std::atomic<bool> ended = false;
};

struct MarkEnded {
  HandedCancel& handed;
  ~MarkEnded() { handed.ended = true; }
};

// co_spawn makes a value for its failure path, and `T` may have no default
// (a variant whose first kind has none): the value travels in an optional.
template <class T>
asio::awaitable<std::optional<T>> until_ended(asio::awaitable<T> task,
                                              std::shared_ptr<HandedCancel> handed) {
  MarkEnded mark{*handed};
  co_return co_await std::move(task);
}

inline asio::awaitable<void> until_ended_void(asio::awaitable<void> task,
                                              std::shared_ptr<HandedCancel> handed) {
  MarkEnded mark{*handed};
  co_await std::move(task);
}

}  // namespace detail

template <class T, class Executor>
asio::awaitable<T> await_on(Executor where, asio::awaitable<T> task) {
  auto handed = std::make_shared<detail::HandedCancel>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) {
    caller.assign([handed, where](asio::cancellation_type type) {
      asio::dispatch(where, [handed, type] {
        if (!handed->ended) handed->signal.emit(type);
      });
    });
  }
  auto token = asio::bind_cancellation_slot(handed->signal.slot(), asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(where, detail::until_ended_void(std::move(task), handed), token);
  } else {
    std::optional<T> out =
        co_await asio::co_spawn(where, detail::until_ended(std::move(task), handed), token);
    co_return std::move(*out);
  }
}

template <class T>
asio::awaitable<T> on_strand(asio::awaitable<T> task) {
  auto executor = co_await asio::this_coro::executor;
  // A loop's one thread already runs its operands in turns; a strand over it
  // only added its own queue and lock to every step.
  if (is_loop(executor)) co_return co_await std::move(task);
  auto strand = asio::make_strand(executor);
  co_return co_await await_on(strand, std::move(task));
}

}  // namespace nolm::runtime
