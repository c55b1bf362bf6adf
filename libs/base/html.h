#pragma once
// Text put into an HTML page or attribute.

#include <string>
#include <string_view>

namespace nolm {

// "&", "<", ">", the double quote and the apostrophe as entities.
std::string html_escape(std::string_view text);
// "&", "<" and ">" alone, for text inside an element (never an attribute).
std::string html_text_escape(std::string_view text);
// The page with `tag` put before its first script, so the scripts can read
// it; before "</head>" when there is none, else in front of it all.
std::string with_head_tag(std::string_view html, std::string_view tag);

}  // namespace nolm
