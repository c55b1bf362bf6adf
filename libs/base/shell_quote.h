#pragma once
// POSIX single quotes for a shell line a user runs or pastes.

#include <string>
#include <string_view>

namespace nolm {

// The text inside '…', every ' in it written as '\''.
inline std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace nolm
