#pragma once
// Text put into an HTML page or attribute.

#include <string>
#include <string_view>

namespace nolm {

// "&", "<", ">", the double quote and the apostrophe as entities.
std::string html_escape(std::string_view text);
// "&", "<" and ">" alone, for text inside an element (never an attribute).
std::string html_text_escape(std::string_view text);

}  // namespace nolm
