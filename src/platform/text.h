#pragma once
// Optional text that counts only when something other than white space is in it.

#include <optional>
#include <string>

#include "base/unicode.h"

namespace nolm::platform {

// None stays none; otherwise the text without leading and trailing Unicode
// White_Space, or none when nothing is left.
inline std::optional<std::string> trimmed_nonempty(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  auto trimmed = nolm::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace nolm::platform
