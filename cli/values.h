#pragma once
// Small readers of command-line words that several commands share.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nolm::cli {

// The value sets of `server tunnel --via` and of the on-or-off arguments.
enum class TunnelVia { Relay, Tailscale };
enum class OnOff { On, Off };

// The tools `server install --tools` names, in the order given.
struct Install {
  std::vector<std::string> tools;
};

// A browser tab id: an optional sign and decimal digits, within 32 bits.
Result<int32_t> parse_tab_id(std::string_view word);

// The next word of a verb's arguments; `usage` is the failure when none is left.
Result<std::string> next_word(std::deque<std::string>& words, std::string_view usage);

// A width or height of "set viewport": an optional "+" and digits, within 32 bits.
Result<uint32_t> next_viewport_number(std::deque<std::string>& words);

// An issue number of an issue card: every leading "#" dropped, then an
// optional "+" and decimal digits within 64 bits. The failure is the usage
// error's text.
Result<uint64_t> parse_issue_number(std::string_view word);

// 36 characters in hyphen-separated groups of 8, 4, 4, 4 and 12 hexadecimal
// digits, either case: a word that names a session rather than an issue.
bool has_session_id_shape(std::string_view word);

// The prompt trimmed of white space, up to its first line break (and
// without a carriage return just before it).
std::string_view first_line(std::string_view prompt);

}  // namespace nolm::cli
