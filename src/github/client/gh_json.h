/*
 * Small readers that turn a missing or wrongly typed member into an empty value, so that callers
 * need no type checks of their own; only parse_list reports an error, for text that is not JSON or
 * not a list.
 */
#pragma once
// Reading the members of gh's JSON answers: a member of the wrong type reads
// as absent.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace nolm::github::gh_json {

inline std::optional<std::string> optional_text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
// An absent member and an empty text look the same here; optional_text keeps them apart.
inline std::string text_of(const nlohmann::json& object, const char* key) {
  return optional_text(object, key).value_or("");
}
template <class N>
N number_of(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  // Negative numbers and fractions are not unsigned, so -1 and 1.5 both read as 0.
  return it != object.end() && it->is_number_unsigned() ? it->get<N>() : N{};
}
inline bool flag_of(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// gh's answer read as a JSON list.
inline Result<nlohmann::json> parse_list(std::string_view text) {
  nlohmann::json list;
  try {
    list = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(with_cause("could not read gh's answer", e.what()));
  }
  if (!list.is_array()) return std::unexpected("could not read gh's answer: not a list");
  return list;
}

}  // namespace nolm::github::gh_json
