#pragma once
// Byte helpers shared by the log readers (private to the store).

#include <string>
#include <string_view>

namespace nolm::store::detail {

// The bytes as UTF-8 text: each maximal ill-formed part becomes U+FFFD.
// Returns `bytes` itself when it is well formed; else the text in `scratch`.
std::string_view utf8_lossy(std::string_view bytes, std::string& scratch);

// Only space, tab, form feed and carriage return, or nothing.
bool is_blank_line(std::string_view line);

// The text as a JSON string without its quotes.
std::string json_string_body(std::string_view text);

}  // namespace nolm::store::detail
