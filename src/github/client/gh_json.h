#pragma once
// Reading the members of gh's JSON answers: a member of the wrong type reads
// as absent.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace nolm::github::gh_json {

inline std::optional<std::string> optional_text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
inline std::string text_of(const nlohmann::json& object, const char* key) {
  return optional_text(object, key).value_or("");
}
template <class N>
N number_of(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number_unsigned() ? it->get<N>() : N{};
}
inline bool flag_of(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace nolm::github::gh_json
