#pragma once
// The bodies bound to the commands of the rows (dispatch/rows.h). A row's
// command runs the body bound to its name; without one it answers
// "<command> is not available in this build yet.".

#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "dispatch/answer.h"
#include "dispatch/encode_answer.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::dispatch {

namespace asio = boost::asio;

template <class A>
using Body = std::function<asio::awaitable<Answer>(A, events::EventSink&)>;

namespace detail {

// False when `command` has no row or its row reads another record than
// `args`.
bool bind_erased(std::string_view command, const std::type_info& args,
                 std::shared_ptr<const void> body);
std::shared_ptr<const void> find_body(std::string_view command);

template <class F, class A>
asio::awaitable<Answer> run_body(std::shared_ptr<const F> f, A args, events::EventSink& sink) {
  if constexpr (std::is_invocable_v<const F&, A, events::EventSink&>) {
    using R = typename std::invoke_result_t<const F&, A, events::EventSink&>::value_type;
    if constexpr (std::is_void_v<R>) {
      co_await (*f)(std::move(args), sink);
      co_return Answer::success("null");
    } else {
      R result = co_await (*f)(std::move(args), sink);
      co_return encode_answer(result);
    }
  } else {
    using R = typename std::invoke_result_t<const F&, A>::value_type;
    if constexpr (std::is_void_v<R>) {
      co_await (*f)(std::move(args));
      co_return Answer::success("null");
    } else {
      R result = co_await (*f)(std::move(args));
      co_return encode_answer(result);
    }
  }
}

}  // namespace detail

// Binds the body of a command whose row reads A, the row's own or a test's
// in its place: `f(A)` or `f(A, sink)` returning asio::awaitable<R>, R one of
// the result kinds of encode_answer (or void). A later bind replaces the
// body. False when the command has no row or its row reads another record.
template <class A, class F>
bool bind_body(std::string_view command, F f) {
  static_assert(
      std::is_invocable_v<const F&, A, events::EventSink&> || std::is_invocable_v<const F&, A>,
      "a body takes the record it is bound with");
  auto shared = std::make_shared<const F>(std::move(f));
  auto body = std::make_shared<const Body<A>>([shared](A args, events::EventSink& sink) {
    return detail::run_body<F, A>(shared, std::move(args), sink);
  });
  return detail::bind_erased(command, typeid(A), std::move(body));
}

// The result type of the body the row of `command` declares (tests); null
// for a name that no row has.
const std::type_info* row_result_type(std::string_view command);

// Back to the stand-ins (tests); the rows stay.
void unbind_bodies_for_tests();

// Until unbound, every row answers its record as read instead of running a
// body: the tests of the argument readers compare those answers.
void echo_records_for_tests();

}  // namespace nolm::dispatch
