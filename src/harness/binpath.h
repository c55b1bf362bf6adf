#pragma once
// Where a program lives on this machine. Searches, in order, the process
// PATH, the known tool folders and the node version managers' folders, and
// the stored PATH (what a login shell sets up, so programs installed after
// Nolm started are found). Answers are cached for the process: a program
// that was found is never searched for again, a miss for 10 seconds.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "records/harness_kind.h"
#include "runtime/async_mutex.h"

namespace nolm::harness {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using records::HarnessKind;

// The cached file of one agent program. An entry is valid when its path is
// absolute (found) or it is younger than 10 seconds (a bare-name miss).
class ToolPathCache {
 public:
  struct Entry {
    fs::path path;
    std::chrono::steady_clock::time_point resolved_at;
  };

  std::optional<fs::path> valid_path() const;
  bool has_entry() const;
  void store(fs::path path);
  void clear();

  // At most one resolution of the program at a time; readers of a valid
  // entry never wait for it.
  runtime::AsyncMutex resolution;

 private:
  mutable std::shared_mutex lock_;
  std::optional<Entry> entry_;  // guarded by lock_
};

// The caches of the six agent programs; none for another program name.
ToolPathCache* agent_path_cache(const HarnessKind& harness);

// The first program file called `name` in a folder (the Linux candidate:
// the bare name, an executable regular file).
std::optional<fs::path> candidate_in(const fs::path& folder, std::string_view name);

std::optional<fs::path> find_on_path(std::string_view name);
// The known tool folders, then the node version managers' folders.
std::optional<fs::path> extra_tool_dirs(std::string_view name);
// The entries of the stored PATH, read once and again after each
// machine_path_stale(); a read that fails or takes over 10 seconds makes it
// unavailable until then.
asio::awaitable<std::optional<fs::path>> machine_path(std::string_view name);
// find_on_path, then extra_tool_dirs, then machine_path.
asio::awaitable<std::optional<fs::path>> locate_program(std::string_view name);

// Makes the next machine_path read the stored PATH again.
void set_machine_path_stale();

// The cache steps every agent lookup shares: a valid entry at once, else
// one resolution at a time under the cache's lock, its answer stored.
asio::awaitable<fs::path> cached_lookup(ToolPathCache& cache,
                                        std::function<asio::awaitable<fs::path>()> resolve);

// The cached or newly located file, else the bare name (never empty).
asio::awaitable<fs::path> find_tool(std::string_view name, ToolPathCache& cache);
asio::awaitable<fs::path> find_claude();
asio::awaitable<fs::path> find_pi();
asio::awaitable<fs::path> find_fx();
asio::awaitable<fs::path> find_grok();

// Empties one of the six agents' cache entries and marks the stored PATH
// stale; nothing for another program name.
asio::awaitable<void> forget_agent(HarnessKind harness);

// gh: cached, a miss included, until forget_gh().
asio::awaitable<std::optional<fs::path>> find_gh();
void forget_gh();
// The gh cell's path when it holds one (for the child PATH).
std::optional<fs::path> cached_gh();

std::optional<fs::path> find_boat();
std::optional<fs::path> find_ffmpeg();
// The folder of the first node found on PATH or in the extra folders,
// worked out once.
std::optional<fs::path> node_dir();
// `found`, else the node folder joined with "node", else none.
std::optional<fs::path> node_exe(std::optional<fs::path> found = std::nullopt);

// Tests: the clock behind the 10-second rule, and emptying every cache.
void set_lookup_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock);
void reset_lookups_for_tests();

}  // namespace nolm::harness
