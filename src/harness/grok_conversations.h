#pragma once
// Where grok files its conversations: one subfolder per working directory
// in the "sessions" folder of its home (GROK_HOME, else ~/.grok), named by
// the directory's path percent-encoded, each holding an entry named by the
// session id.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nolm::harness {

// The working directory grok filed the conversation under; none when no
// subfolder has it; "couldn't read grok's session store" when the store
// cannot be listed.
Result<std::optional<std::filesystem::path>> find_grok_session_dir(std::string_view session_id);

// "%" and two hexadecimal digits become the byte they name; anything else
// stays; bytes that are not UTF-8 become U+FFFD.
std::string decode_grok_dir_name(std::string_view name);

}  // namespace nolm::harness
