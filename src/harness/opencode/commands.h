#pragma once
// OpenCode's slash commands for a folder: what its sessions published, kept
// for the life of the program, or read from a throwaway session that a
// short-lived "opencode acp" opens in that folder.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "harness/claude_code/commands.h"
#include "harness/opencode/records.h"
#include "harness/timed_cache.h"
#include "runtime/child_process.h"

namespace nolm::opencode {

namespace asio = boost::asio;
using claude_code::SlashCommand;

// Converted and kept for the folder; an empty list is not kept.
void store_opencode_commands(const std::string& folder, const std::vector<AvailableCommand>& list);
std::optional<std::vector<SlashCommand>> cached_opencode_commands(const std::string& folder);
// Empties the cache (tests only).
void forget_opencode_commands_for_tests();
harness::TimedCache<std::vector<SlashCommand>>& opencode_commands_cache();

struct ProbedCommands {
  std::string session_id;
  std::vector<AvailableCommand> commands;
};
// `opened` holds the probe's session id as soon as OpenCode gave it, so a
// probe cut short by its limit can still delete the session it made.
asio::awaitable<Result<ProbedCommands>> probe_opencode_commands(
    runtime::PipeWriter input, runtime::PipeReader output, std::string folder,
    std::shared_ptr<std::optional<std::string>> opened = nullptr);

// The probe's limit: 20 s, or NOLM_OPENCODE_PROBE_MS when it holds a count of
// milliseconds up to 120000 (tests on a loaded machine, where OpenCode's own
// start can take longer).
std::chrono::milliseconds opencode_probe_limit();

// Stored commands, else a probe of the folder, bounded by `limit`.
asio::awaitable<claude_code::ListingResult<std::vector<SlashCommand>>> list_opencode_commands(
    std::string folder, std::chrono::milliseconds limit = opencode_probe_limit());

}  // namespace nolm::opencode
