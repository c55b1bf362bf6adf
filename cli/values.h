#pragma once
// Small readers of command-line words that several commands share.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nolm::cli {

// A browser tab id: an optional sign and decimal digits, within 32 bits.
Result<int32_t> parse_tab_id(std::string_view word);

// The next word of a verb's arguments; `usage` is the failure when none is left.
Result<std::string> next_word(std::deque<std::string>& words, std::string_view usage);

// A width or height of "set viewport": an optional "+" and digits, within 32 bits.
Result<uint32_t> next_viewport_number(std::deque<std::string>& words);

}  // namespace nolm::cli
