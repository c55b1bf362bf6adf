#include "harness/claude_code/command_cache.h"

#include <map>
#include <mutex>
#include <optional>

namespace nolm::claude_code {

namespace {

struct Cache {
  std::mutex mutex;
  std::map<std::string, std::vector<SlashCommand>, std::less<>> lists;
};

Cache& cache() {
  static Cache* c = new Cache;  // never destroyed: listings may outlive main
  return *c;
}

std::optional<std::vector<SlashCommand>> cached(const std::string& folder) {
  std::lock_guard lock(cache().mutex);
  auto it = cache().lists.find(folder);
  if (it == cache().lists.end()) return std::nullopt;
  return it->second;
}

}  // namespace

boost::asio::awaitable<Result<std::vector<SlashCommand>>> cached_claude_commands(
    std::string folder) {
  if (auto hit = cached(folder)) co_return std::move(*hit);
  auto listed = co_await claude_commands(folder);
  if (!listed) co_return std::unexpected(listed.error());
  {
    std::lock_guard lock(cache().mutex);
    cache().lists[folder] = *listed;  // a later store replaces an earlier one
  }
  co_return std::move(*listed);
}

void forget_claude_commands_for_tests() {
  std::lock_guard lock(cache().mutex);
  cache().lists.clear();
}

}  // namespace nolm::claude_code
