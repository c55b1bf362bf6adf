#pragma once
// How a command body's result becomes its answer: nothing and absent values
// as null, yes/no as true or false, records, lists and maps as their JSON, a
// failure's message as a JSON string, a failure without one as null, and a
// classified failure (PrUnavailable, IssueUnavailable) as its object.

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "dispatch/answer.h"
#include "json/codec.h"

namespace nolm::dispatch {

// The error of a body that fails without a message.
struct NoMessage {
  friend bool operator==(const NoMessage&, const NoMessage&) = default;
};

namespace detail {

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

template <class T>
struct is_hash_map : std::false_type {};
template <class T>
struct is_hash_map<std::unordered_map<std::string, T>> : std::true_type {};

template <class T>
void write_value(json::TextWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, std::monostate>) {
    w.null();
  } else if constexpr (is_hash_map<T>::value) {
    // In the order the map yields its entries; callers must not rely on it.
    w.begin_object();
    for (const auto& [key, item] : v) {
      w.key(key);
      write_value(w, item);
    }
    w.end_object();
  } else {
    json::Codec<T>::write(w, v);
  }
}

template <class E>
void write_error(json::TextWriter& w, const E& e) {
  if constexpr (std::is_same_v<E, NoMessage>) {
    w.null();
  } else if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    w.string(std::string_view(e));
  } else {
    json::Codec<E>::write(w, e);
  }
}

// One pass into one buffer; a writer that throws gives its message as the
// failure, and the partial text is dropped.
template <class Write>
Answer written(bool ok, Write&& write) {
  try {
    json::TextWriter w;
    w.text().reserve(128);
    write(w);
    return Answer{ok, w.take()};
  } catch (const std::exception& e) {
    return Answer::failure_message(e.what());
  }
}

}  // namespace detail

// A plain value (a body that cannot fail), or an outcome std::expected<T, E>
// with T void for a body that answers nothing.
template <class R>
Answer encode_answer(const R& result) {
  if constexpr (detail::is_expected<R>::value) {
    using T = typename R::value_type;
    if (!result) {
      return detail::written(false,
                             [&](json::TextWriter& w) { detail::write_error(w, result.error()); });
    }
    if constexpr (std::is_void_v<T>) {
      return Answer::success("null");
    } else {
      return encode_answer(*result);
    }
  } else if constexpr (json::detail::is_optional<R>::value) {
    if (!result) return Answer::success("null");
    return encode_answer(*result);
  } else {
    return detail::written(true, [&](json::TextWriter& w) { detail::write_value(w, result); });
  }
}

}  // namespace nolm::dispatch
