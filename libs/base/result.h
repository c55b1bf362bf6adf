#pragma once
// Results of operations that can fail, and the TRY macro that propagates them.

#include <expected>
#include <string>
#include <utility>

namespace nolm {

template <class T = void>
using Result = std::expected<T, std::string>;

// Wraps a cause in a message: "could not open /x: no such file".
inline std::string with_cause(std::string_view message, std::string_view cause) {
  std::string out(message);
  out += ": ";
  out += cause;
  return out;
}

}  // namespace nolm

// Evaluates an expected-like expression; on failure returns its error from the
// enclosing function, otherwise yields the value (nothing for expected<void>).
#define TRY(expr)                                              \
  ({                                                           \
    auto&& try_result_ = (expr);                               \
    if (!try_result_) [[unlikely]]                             \
      return std::unexpected(std::move(try_result_).error());  \
    std::move(try_result_).value();                            \
  })
