#pragma once
// Where grok files its conversations: one subfolder per working directory
// in the "sessions" folder of its home (GROK_HOME, else ~/.grok), each
// holding an entry named by the session id.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace nolm::harness {

// The entry's path; none when no subfolder has one; "couldn't read grok's
// session store" when the store cannot be listed.
Result<std::optional<std::filesystem::path>> find_grok_conversation(std::string_view session_id);

}  // namespace nolm::harness
