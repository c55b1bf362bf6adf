/*
 * Remembers the command list of a folder after the first claude_commands call that succeeds, so
 * later calls with the same folder text start no process.
 */
#include "harness/claude_code/command_cache.h"

#include "harness/timed_cache.h"

namespace nolm::claude_code {

harness::TimedCache<std::vector<SlashCommand>>& claude_commands_cache() {
  // Never destroyed: listings may outlive main.
  static auto* cache = new harness::TimedCache<std::vector<SlashCommand>>(
      harness::TimedCache<std::vector<SlashCommand>>::kUnlimited);
  return *cache;
}

boost::asio::awaitable<ListingResult<std::vector<SlashCommand>>> cached_claude_commands(
    std::string folder) {
  if (auto hit = claude_commands_cache().cached_models(folder)) co_return std::move(*hit);
  auto listed_or = co_await claude_commands(folder);
  // A failure returns here, before the store, so the next call for this folder probes again.
  auto listed = CO_TRY(std::move(listed_or));
  // Stores a copy, because the list itself is still returned below.
  claude_commands_cache().cache_models(std::move(folder),
                                       listed);  // a later store replaces an earlier one
  co_return std::move(listed);
}

void forget_claude_commands_for_tests() { claude_commands_cache().clear(); }

}  // namespace nolm::claude_code
