#pragma once
// Small checks over texts that are ASCII by their format: header values,
// addresses read from files, the lines of /proc files.

#include <string_view>

namespace nolm {

// Printable ASCII or tab: what a header value or address may hold.
inline bool visible_ascii(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 32 || byte > 126) && c != '\t') return false;
  }
  return true;
}

// Without leading and trailing ASCII white space (" \t\r\n\v\f").
inline std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

inline std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

}  // namespace nolm
