#pragma once
// Text fields of JSON objects held as nlohmann values.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace nolm::json {

// The text of "id" when `value` is an object whose "id" is a string (empty
// included); borrowed from `value`.
std::optional<std::string_view> json_id(const nlohmann::json& value);

// The text of `key` when `value` is an object and the key holds a string
// that is not empty.
std::optional<std::string> json_text_field(const nlohmann::json& value, std::string_view key);

}  // namespace nolm::json
