#pragma once
// Results of operations that can fail, and the TRY and CO_TRY macros that
// propagate them.

#include <expected>
#include <string>
#include <type_traits>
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
#define TRY(expr)                                             \
  ({                                                          \
    auto&& try_result_ = (expr);                              \
    if (!try_result_) [[unlikely]]                            \
      return std::unexpected(std::move(try_result_).error()); \
    std::move(try_result_).value();                           \
  })

// TRY for coroutines, which cannot `return`. g++ 12 crashes on a statement
// expression that holds a co_await, so await into a local first and hand the
// result in:
//
//   auto entry_or = co_await store::find_session(id);
//   auto entry = CO_TRY(std::move(entry_or));
//
// CO_TRY stands alone as the whole initialiser or right-hand side, or as the
// whole operand of CO_TRY_VOID (a Result<Result<void>>): jumping out of a
// larger expression (a braced initialiser, an argument list) leaves what that
// expression had already built undestroyed. It moves the value out once and
// never copies it, so a named result is handed in as std::move(name).
// scripts/lint-coroutines checks both rules.
#define CO_TRY(expr)                                                                         \
  ({                                                                                         \
    auto&& co_try_result_ = (expr);                                                          \
    static_assert(                                                                           \
        !std::is_void_v<typename std::remove_cvref_t<decltype(co_try_result_)>::value_type>, \
        "CO_TRY of a Result<void>: use CO_TRY_VOID");                                        \
    static_assert(!std::is_lvalue_reference_v<decltype(co_try_result_)>,                     \
                  "CO_TRY moves the value out: hand it std::move(name) or a call's result"); \
    if (!co_try_result_) [[unlikely]]                                                        \
      co_return std::unexpected(std::move(co_try_result_).error());                          \
    std::move(co_try_result_).value();                                                       \
  })

// Returns the error of a Result<void> from the enclosing coroutine. A plain
// statement, not an expression, so it may await in place:
//
//   CO_TRY_VOID(co_await store::save_index(std::move(list)));
//
// A result whose value must stay where it is (a held lock) keeps its `if`.
#define CO_TRY_VOID(expr)                                                        \
  do {                                                                           \
    auto co_try_result_ = (expr);                                                \
    static_assert(std::is_void_v<typename decltype(co_try_result_)::value_type>, \
                  "CO_TRY_VOID of a Result with a value: use CO_TRY");           \
    if (!co_try_result_) [[unlikely]]                                            \
      co_return std::unexpected(std::move(co_try_result_).error());              \
  } while (false)

// CO_TRY_VOID for a Result whose value nobody reads: returns its error and
// drops the value at once, so a value that must stay (a held lock) keeps its
// name and its `if`.
//
//   CO_TRY_DISCARD(co_await git::add_worktree(project, name, base));
#define CO_TRY_DISCARD(expr)                                                      \
  do {                                                                            \
    auto co_try_result_ = (expr);                                                 \
    static_assert(!std::is_void_v<typename decltype(co_try_result_)::value_type>, \
                  "CO_TRY_DISCARD of a Result<void>: use CO_TRY_VOID");           \
    if (!co_try_result_) [[unlikely]]                                             \
      co_return std::unexpected(std::move(co_try_result_).error());               \
  } while (false)
