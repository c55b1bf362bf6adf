#pragma once
// Unicode helpers over UTF-8 text. Only lower-casing needs ICU.

#include <string>
#include <string_view>
#include <vector>

namespace nolm {

// The White_Space property: ASCII blanks, NEL, NBSP, the Zs spaces, LS, PS…
bool is_white_space(char32_t c);

// The text without leading and trailing White_Space characters. Bytes that
// are not valid UTF-8 are kept, as they are not white space.
std::string_view trim_white_space(std::string_view text);

// The words of the text, split at White_Space characters; no empty words.
std::vector<std::string_view> split_white_space(std::string_view text);

// Full Unicode lower-casing in the root locale (one character may become
// several, final sigma is respected). Ill-formed bytes are copied unchanged.
std::string to_lower_unicode(std::string_view text);

// Well-formed UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The text with each ill-formed sequence replaced by one U+FFFD (maximal
// subparts, as ICU does).
std::string utf8_lossy(std::string_view bytes);
// The same into `out`, whose buffer is reused.
void assign_utf8_lossy(std::string& out, std::string_view bytes);

}  // namespace nolm
