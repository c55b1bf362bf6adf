#pragma once
// Claude Code's slash commands per folder, asked once per run: a folder's
// list is kept for the life of the process; a failed probe is not kept.
// The lock is held only to look up or store, never while a probe runs.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "harness/claude_code/commands.h"
#include "harness/timed_cache.h"

namespace nolm::claude_code {

// The folder text is the key, unchanged.
boost::asio::awaitable<ListingResult<std::vector<SlashCommand>>> cached_claude_commands(
    std::string folder);

void forget_claude_commands_for_tests();
harness::TimedCache<std::vector<SlashCommand>>& claude_commands_cache();

}  // namespace nolm::claude_code
