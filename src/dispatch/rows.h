#pragma once
// A command's row, the one place a command is declared: its name and its
// body, `{"stop_task", stop_task_body}`. The record the command reads is the
// body's first parameter, so the two cannot disagree; a body the dispatcher
// cannot call, or whose first parameter is no argument record, does not
// compile. Rows stand in arrays of static storage, one group beside the
// bodies of each file: the dispatcher knows its own groups from the start
// (bound by `bind_command_bodies`), and an area above it installs its
// groups at start with `install_rows`.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "dispatch/answer.h"
#include "dispatch/args_reader.h"
#include "dispatch/bodies.h"
#include "dispatch/common_args.h"
#include "dispatch/encode_answer.h"
#include "dispatch/stand_ins.h"
#include "json/codec.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::dispatch {

namespace asio = boost::asio;

// What a row adds to reading its record and running its body.
struct RowOptions {
  // The record carries a secret as "value", at this place of its array
  // form: a reader's message never quotes it.
  std::optional<std::size_t> secret_value_at;
  // Emitted with a null payload after each success, so that every open page
  // reads again what the command changed.
  std::string_view emits;
};

struct Row;

namespace detail {

// A body is `asio::awaitable<R> f(Args)` or `f(Args, events::EventSink&)`.
template <class P>
struct BodyRecord {
  static constexpr bool is_body = false;
};
template <class R, class A>
struct BodyRecord<asio::awaitable<R> (*)(A)> {
  static constexpr bool is_body = true;
  using type = std::remove_cvref_t<A>;
  using result = R;
};
template <class R, class A>
struct BodyRecord<asio::awaitable<R> (*)(A, events::EventSink&)> {
  static constexpr bool is_body = true;
  using type = std::remove_cvref_t<A>;
  using result = R;
};

// Every argument record names itself "struct Args" in the reader's messages.
template <class A>
constexpr bool is_argument_record() {
  if constexpr (json::Described<A>) {
    return nolm_json_describe(static_cast<const A*>(nullptr)).name == "Args";
  } else {
    return false;
  }
}

template <class F>
constexpr auto body_pointer(F body) {
  if constexpr (requires(F f) { +f; }) {
    return +body;
  } else {
    static_assert(sizeof(F) == 0, "a command body is a function or a lambda that captures nothing");
    return static_cast<void (*)()>(nullptr);
  }
}

// How a reader's message would show the row's secret, one for each place
// that carries it: the found form ("integer `5`") and that form with the
// value cut out ("integer `…`"). Empty where no place holds a value
// a message could show.
struct SecretForm {
  std::string found;
  std::string hidden;
  std::string raw;
};
std::vector<SecretForm> secret_forms(const Row& row, const json::Value& args);
// `args` with a string that every reader takes in each place of the secret.
json::Value with_secret_stand_in(const Row& row, json::Value args);
// The reading failure `message` of `command`, which stopped at the secret,
// with the secret's value cut out of it.
std::string without_secret(std::string message, std::string_view command,
                           const std::vector<SecretForm>& forms);

template <class A>
std::expected<A, std::string> read_record(const Row& row, json::Value args);

template <class A>
asio::awaitable<Answer> run_row(const Row& row, json::Value args, events::EventSink& sink);

template <class A>
Answer echo_row(const Row& row, json::Value args);

template <class P>
void bind_row(const Row& row);

}  // namespace detail

struct Row {
  template <class F>
  Row(std::string_view command, F body, RowOptions with = {})
      : name(command),
        options(with),
        body_(reinterpret_cast<void (*)()>(detail::body_pointer(body))) {
    using P = decltype(detail::body_pointer(body));
    static_assert(detail::BodyRecord<P>::is_body,
                  "a command body is asio::awaitable<R> f(Args) or f(Args, events::EventSink&)");
    if constexpr (detail::BodyRecord<P>::is_body) {
      using A = typename detail::BodyRecord<P>::type;
      static_assert(detail::is_argument_record<A>(),
                    "a command body takes an argument record first: a JSON record named \"Args\"");
      record = &typeid(A);
      result = &typeid(typename detail::BodyRecord<P>::result);
      run = &detail::run_row<A>;
      echo = &detail::echo_row<A>;
      bind = &detail::bind_row<P>;
    }
  }

  std::string_view name;
  RowOptions options;
  const std::type_info* record = nullptr;
  // What the row's own body gives, which fixes the answer's shape.
  const std::type_info* result = nullptr;
  // Reads the record, then runs the bound body, or answers the stand-in.
  asio::awaitable<Answer> (*run)(const Row&, json::Value, events::EventSink&) = nullptr;
  // Reads the record and answers it as read (the argument tests).
  Answer (*echo)(const Row&, json::Value) = nullptr;
  // Binds the row's own body under its name.
  void (*bind)(const Row&) = nullptr;

  template <class P>
  P body() const {
    return reinterpret_cast<P>(body_);
  }

 private:
  void (*body_)();
};

// Declares the rows, which must outlive every call, and binds their bodies.
// A name that another row or one of the dispatcher's own routes already has
// is logged and left as it was.
void install_rows(std::span<const Row> rows);

namespace detail {

// A reader's message quotes a value only where reading stopped at it, so
// the secret is cut out only when a harmless string in its place changes
// the outcome; every other message stays as the reader wrote it.
template <class A>
std::expected<A, std::string> read_record(const Row& row, json::Value args) {
  if constexpr (std::is_same_v<A, EmptyArgs>) {
    return read_empty_args(row.name, std::move(args));
  }
  std::vector<SecretForm> forms = secret_forms(row, args);
  if (forms.empty()) return decode_command_args<A>(row.name, std::move(args));
  json::Value stand_in = with_secret_stand_in(row, args);
  auto decoded = decode_command_args<A>(row.name, std::move(args));
  if (decoded) return decoded;
  auto again = decode_command_args<A>(row.name, std::move(stand_in));
  if (!again && again.error() == decoded.error()) return decoded;
  return std::unexpected(without_secret(std::move(decoded).error(), row.name, forms));
}

template <class A>
asio::awaitable<Answer> run_row(const Row& row, json::Value args, events::EventSink& sink) {
  auto decoded = read_record<A>(row, std::move(args));
  if (!decoded) co_return Answer::failure_message(decoded.error());
  auto body = std::static_pointer_cast<const Body<A>>(find_body(row.name));
  if (!body) co_return stand_in_answer(row.name);
  co_return co_await (*body)(std::move(*decoded), sink);
}

template <class A>
Answer echo_row(const Row& row, json::Value args) {
  auto decoded = read_record<A>(row, std::move(args));
  if (!decoded) return Answer::failure_message(decoded.error());
  return encode_answer(*decoded);
}

template <class P>
void bind_row(const Row& row) {
  bind_body<typename BodyRecord<P>::type>(row.name, row.body<P>());
}

}  // namespace detail

}  // namespace nolm::dispatch
