#pragma once
// `co_await on_strand(a || b)`: the operators of awaitable_operators (`||`,
// `&&`) start their operands on the caller's executor and cancel the others
// through cancellation signals once one ends. The signals are not
// thread-safe: on the runtime's shared threads a loser's cancellation raced
// its own completion on another thread (a use after free in a timer's
// cancellation, seen by both sanitizers). On a strand of the caller's
// executor the operands take turns. Include only where `||` or `&&` is used.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <type_traits>
#include <utility>

namespace nolm::runtime {

namespace asio = boost::asio;

namespace detail {
template <class T>
asio::awaitable<std::optional<T>> into_optional(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}
}  // namespace detail

template <class T>
asio::awaitable<T> on_strand(asio::awaitable<T> task) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
  } else {
    // co_spawn makes a value for its failure path, and `T` may have no
    // default (a variant whose first kind has none).
    std::optional<T> out = co_await asio::co_spawn(
        strand, detail::into_optional(std::move(task)), asio::use_awaitable);
    co_return std::move(*out);
  }
}

}  // namespace nolm::runtime
