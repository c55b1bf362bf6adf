#pragma once
// The diagnostic rendering of requests and answers, embedded in two error
// texts of orchestration ("{} is not answered here", "{} answered the attach
// with {}"). One line in the debugging style of records: variants by their
// type names, members by their snake_case names, strings quoted, absent
// optionals as None and present ones as Some(...). Nothing reads it back.

#include <cmath>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "browser/browser_action.h"
#include "json/codec.h"
#include "protocol/boxed.h"
#include "protocol/request.h"
#include "protocol/response.h"

namespace nolm::protocol {

// Each appends its text to `out`, the message being built.
void render_request(std::string& out, const Request& request);
void render_response(std::string& out, const Response& response);

namespace render_detail {

void quoted(std::string& out, std::string_view s);
void floating(std::string& out, double d);
void free_value(std::string& out, const json::Value& v);
// "sessionId" -> session_id; snake_case keys stay as they are.
void member_name(std::string& out, std::string_view key);
// "send_message" -> SendMessage.
void type_name(std::string& out, std::string_view tag);

template <class T>
void value(std::string& out, const T& v);

template <class T>
void members(std::string& out, const T& v) {
  constexpr auto desc = nolm_json_describe(static_cast<const T*>(nullptr));
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              out += first ? " { " : ", ";
              first = false;
              member_name(out, f.key);
              out += ": ";
              value(out, v.*(f.member));
            }(),
            ...);
      },
      desc.fields);
  if (!first) out += " }";
}

template <class T>
constexpr size_t field_count() {
  return std::tuple_size_v<decltype(nolm_json_describe(static_cast<const T*>(nullptr)).fields)>;
}

template <class T>
void value(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    quoted(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    floating(out, v);
  } else if constexpr (std::is_same_v<T, json::Value>) {
    free_value(out, v);
  } else if constexpr (std::is_same_v<T, browser::Is>) {
    type_name(out, browser::is_word(v));
  } else if constexpr (json::detail::is_optional<T>::value) {
    if (!v) {
      out += "None";
    } else {
      out += "Some(";
      value(out, *v);
      out += ')';
    }
  } else if constexpr (requires {
                         typename T::value_type;
                         v.size();
                         v.begin();
                       }) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ", ";
      first = false;
      value(out, item);
    }
    out += ']';
  } else if constexpr (requires {
                         *v;
                         v.operator->();
                       }) {
    value(out, *v);
  } else if constexpr (json::DescribedUnion<T>) {
    constexpr auto desc = nolm_json_union(static_cast<const T*>(nullptr));
    std::visit(
        [&](const auto& alt) {
          using Alt = std::remove_cvref_t<decltype(alt)>;
          const size_t i = v.index();
          if (!desc.variant_names[i].empty()) {
            // A variant with members of its own: Name { a: 1 }.
            out += desc.variant_names[i];
            members(out, alt);
            return;
          }
          // A variant carrying a payload record: Name(Record { a: 1 }).
          type_name(out, desc.tags[i]);
          if constexpr (field_count<Alt>() > 0) {
            out += '(';
            value(out, alt);
            out += ')';
          }
        },
        v);
  } else {
    static_assert(json::Described<T>, "no rendering for this type");
    constexpr auto desc = nolm_json_describe(static_cast<const T*>(nullptr));
    out += desc.name;
    members(out, v);
  }
}

}  // namespace render_detail

// The rendering of a payload or summary record (or any value of the
// protocol's records).
template <class T>
void render(std::string& out, const T& v) {
  render_detail::value(out, v);
}

}  // namespace nolm::protocol
