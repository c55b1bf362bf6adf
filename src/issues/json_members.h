#pragma once
// Members of the trackers' answers: a member that is missing or of another
// type reads as its empty value (the issue readers never refuse a member).

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace nolm::issues::members {

inline const nlohmann::json* member(const nlohmann::json* object, const char* key) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}
inline const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  return member(&object, key);
}

// The member's text; empty when it is missing or not a string.
inline std::string text_of(const nlohmann::json* object, const char* key) {
  const nlohmann::json* m = member(object, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}
inline std::string text_of(const nlohmann::json& object, const char* key) {
  return text_of(&object, key);
}
// The same, under the name the Linear account check reads Linear's answer by.
inline std::string json_text_or_empty(const nlohmann::json* object, const char* key) {
  return text_of(object, key);
}

inline bool present(const nlohmann::json* value) { return value && !value->is_null(); }

// A JSON integer that is not negative (12.0 is not one).
inline std::optional<uint64_t> non_negative(const nlohmann::json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  const auto n = value->get<int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<uint64_t>(n);
}

}  // namespace nolm::issues::members
