/*
 * Looks up string members of nlohmann objects, testing the type before get_ref, which throws on a
 * mismatch, so a wrong type gives none.
 */
#include "json/text_fields.h"

#include <nlohmann/json.hpp>

namespace nolm::json {

std::optional<std::string_view> json_id(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto found = value.find("id");
  if (found == value.end() || !found->is_string()) return std::nullopt;
  // Bound to a reference, not a copy, so the view outlives this call.
  return std::string_view(found->get_ref<const std::string&>());
}

std::optional<std::string> json_text_field(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto found = value.find(key);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  const std::string& text = found->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace nolm::json
