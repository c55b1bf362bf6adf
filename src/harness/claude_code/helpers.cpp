/*
 * Splits a Base64 data URL into two views of the caller's text, which must outlive them.
 */
#include "harness/claude_code/helpers.h"

namespace nolm::claude_code {

std::optional<DataUrl> parse_data_url(std::string_view text) {
  if (!text.starts_with("data:")) return std::nullopt;
  std::string_view rest = text.substr(5);
  auto comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view header = rest.substr(0, comma);
  if (!header.ends_with(";base64")) return std::nullopt;
  // Cuts the 7 characters of ";base64", so "image/png;base64" becomes "image/png".
  return DataUrl{header.substr(0, header.size() - 7), rest.substr(comma + 1)};
}

}  // namespace nolm::claude_code
