/*
 * Finds program files and remembers where they were. A search tries this process's PATH, then
 * known tool folders and version managers, and last the PATH that a login shell would set up,
 * which costs a shell run and so is cached too. Agent lookups go through a ToolPathCache, in which
 * an absolute path is a hit that stays and a bare name is a miss that expires. gh and node have
 * caches of their own with other rules. Forgetting an agent or gh also marks the login shell's
 * PATH as stale, so that the next search reaching it reads it anew.
 */
#include "harness/binpath.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/home.h"
#include "base/unicode.h"
#include "harness/program_run.h"
#include "platform/child_path.h"

namespace nolm::harness {

namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

// How long a "not found" is believed before the next lookup searches again. Found paths have no
// such limit.
constexpr auto kMissLifetime = 10s;
constexpr auto kStoredPathTimeout = 10s;

struct LookupClock {
  std::mutex lock;
  std::function<SteadyTime()> now;  // guarded by lock; empty: the steady clock
};
LookupClock& lookup_clock() {
  static LookupClock* clock = new LookupClock();
  return *clock;
}
SteadyTime now() {
  LookupClock& c = lookup_clock();
  std::lock_guard guard(c.lock);
  // A replaced clock is called with the lock held, so it must not call now() or set the clock
  // itself: the mutex is not recursive.
  return c.now ? c.now() : std::chrono::steady_clock::now();
}

// ---------------------------------------------------------------- stored PATH

struct StoredPath {
  runtime::AsyncMutex lock;  // held across a whole read, shell run included
  // `unavailable` remembers a failed read, so that later searches don't start a shell again until
  // the PATH is marked stale.
  enum class State { unread, unavailable, read } state = State::unread;  // guarded by lock
  std::string text;                                                      // guarded by lock
};
StoredPath& stored_path() {
  static StoredPath* cell = new StoredPath();
  return *cell;
}
// Kept outside the cell as an atomic, so that plain functions can set it without awaiting a lock
// that may be held for a whole shell run.
std::atomic<bool> machine_path_stale{false};

// The PATH a login shell sets up from the system's and the user's profile
// files, without the PATH this process inherited.
asio::awaitable<std::optional<std::string>> read_stored_path() {
  auto inherited = platform::env_var("PATH");
  for (const char* shell : {"bash", "sh"}) {
    runtime::Command command;
    command.argv = {shell, "-l", "-c", "printf '%s' \"$PATH\""};
    command.env = runtime::Environment::current();
    // Profile files often extend the PATH they are given; without this the result would contain
    // the inherited one again. The shell itself is still found through the inherited value, by
    // search_path below.
    command.env.remove("PATH");
    command.search_path = inherited.value_or("/usr/bin:/bin");
    command.std_in = runtime::Stdio::null();
    ProgramRun run = co_await run_program(std::move(command), kStoredPathTimeout);
    // A timeout gives up altogether instead of waiting again for sh. A shell that can't be run or
    // that fails lets the next one try.
    if (run.end == ProgramRun::End::timed_out) co_return std::nullopt;
    if (!run.finished() || !run.output.status.success()) continue;
    co_return std::string(trim_white_space(utf8_lossy(run.output.stdout_text)));
  }
  co_return std::nullopt;
}

// ---------------------------------------------------------------- version managers

// Each root holds one version folder per entry (two levels: tool, then
// version); `sub` is where the programs sit inside a version folder, and
// mise's versions may also hold them at the top or in a folder named like
// the program.
struct ManagerRoot {
  std::string_view root;
  int levels;
  std::string_view sub;
  bool mise = false;
};
// Relative to the home directory and searched in this order, the first hit winning. With two
// levels, .asdf/installs leads to folders like .asdf/installs/nodejs/20.9.0/bin.
constexpr ManagerRoot kManagerRoots[] = {
    {".nvm/versions/node", 1, "bin"},
    {".nodenv/versions", 1, "bin"},
    {"Library/Application Support/fnm/node-versions", 1, "installation/bin"},
    {".local/share/fnm/node-versions", 1, "installation/bin"},
    {".asdf/installs", 2, "bin"},
    {".proto/tools", 2, "bin"},
    {".local/share/mise/installs", 2, "bin", true},
};

// The entries of all the folders, one level down. A folder that is missing, unreadable or really a
// file adds nothing and raises no error, so callers may pass paths that don't exist.
std::vector<fs::path> list_entries(const std::vector<fs::path>& folders) {
  std::vector<fs::path> out;
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  }
  return out;
}

std::optional<fs::path> search_manager_root(const fs::path& root, const ManagerRoot& manager,
                                            std::string_view name) {
  std::vector<fs::path> versions = {root};
  // Each round replaces the folders by their entries: the root, then the tools, then their
  // versions. Tool names are not compared with `name`, so a program is also found under a tool of
  // another name.
  for (int level = 0; level < manager.levels; ++level) versions = list_entries(versions);
  // Byte order, greatest first: v20.9.0 is tried before v20.10.0.
  std::sort(versions.begin(), versions.end());
  for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
    if (auto found = candidate_in(*it / manager.sub, name)) return found;
    // For "gh" in a mise version folder 2.0, the places tried are 2.0/bin/gh, 2.0/gh and
    // 2.0/gh/gh.
    if (!manager.mise) continue;
    if (auto found = candidate_in(*it, name)) return found;
    if (auto found = candidate_in(*it / std::string(name), name)) return found;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- gh and node

struct GhCell {
  std::shared_mutex lock;
  bool resolved = false;         // guarded by lock
  std::optional<fs::path> path;  // guarded by lock
  // Counts the calls of forget_gh, so that a search can tell whether it was overtaken by one.
  std::atomic<uint64_t> generation{0};
};
GhCell& gh_cell() {
  static GhCell* cell = new GhCell();
  return *cell;
}

struct NodeDir {
  std::mutex lock;
  bool computed = false;           // guarded by lock
  std::optional<fs::path> folder;  // guarded by lock
};
NodeDir& node_cell() {
  static NodeDir* cell = new NodeDir();
  return *cell;
}

}  // namespace

// ---------------------------------------------------------------- ToolPathCache

std::optional<fs::path> ToolPathCache::valid_path() const {
  std::shared_lock guard(lock_);
  if (!entry_) return std::nullopt;
  // An absolute path stays valid until cleared, with no look at the disk. Anything else is the
  // bare name stored for a miss, which is handed out until it is 10 seconds old.
  if (entry_->path.is_absolute()) return entry_->path;
  if (now() - entry_->resolved_at < kMissLifetime) return entry_->path;
  return std::nullopt;
}

// True for an expired miss as well, which valid_path hides. cached_lookup needs the difference
// between that and never having searched.
bool ToolPathCache::has_entry() const {
  std::shared_lock guard(lock_);
  return entry_.has_value();
}

void ToolPathCache::store(fs::path path) {
  // Read before taking the lock, so that readers aren't kept out while the clock is asked.
  auto at = now();
  std::unique_lock guard(lock_);
  entry_ = Entry{std::move(path), at};
}

void ToolPathCache::clear() {
  std::unique_lock guard(lock_);
  entry_.reset();
}

// The kind's number is the index, so the six known kinds must be 0 to 5, and a seventh needs a
// larger array. The caches are never freed, so the pointers stay valid; an unknown program has no
// cache.
ToolPathCache* agent_path_cache(const HarnessKind& harness) {
  static ToolPathCache* caches = new ToolPathCache[6];
  if (harness.is_unknown()) return nullptr;
  return &caches[static_cast<size_t>(harness.kind())];
}

// ---------------------------------------------------------------- searches

std::optional<fs::path> candidate_in(const fs::path& folder, std::string_view name) {
  // `name` has to be a bare file name: joining an absolute path would drop `folder` altogether.
  fs::path candidate = folder / std::string(name);
  if (platform::is_executable_file(candidate)) return candidate;
  return std::nullopt;
}

std::optional<fs::path> find_on_path(std::string_view name) {
  auto path = platform::env_var("PATH");
  if (!path) return std::nullopt;
  return platform::find_on_path(name, *path);
}

std::optional<fs::path> extra_tool_dirs(std::string_view name) {
  auto home = home_dir();
  // Without a home directory nothing is searched, not even the fixed tool folders.
  if (!home) return std::nullopt;
  for (const auto& folder : platform::extra_tool_folders()) {
    if (auto found = candidate_in(folder, name)) return found;
  }
  for (const auto& manager : kManagerRoots) {
    if (auto found = search_manager_root(*home / manager.root, manager, name)) return found;
  }
  return std::nullopt;
}

void set_machine_path_stale() { machine_path_stale.store(true); }

asio::awaitable<std::optional<fs::path>> machine_path(std::string_view name) {
  StoredPath& cell = stored_path();
  // Held through the shell run, so callers arriving meanwhile wait and share its result instead of
  // starting shells of their own.
  auto guard = co_await cell.lock.lock();
  // The mark is taken down before the read, not after it: one set while the shell runs survives
  // and makes the next call read again.
  if (machine_path_stale.exchange(false)) cell.state = StoredPath::State::unread;
  if (cell.state == StoredPath::State::unread) {
    auto text = co_await read_stored_path();
    cell.state = text ? StoredPath::State::read : StoredPath::State::unavailable;
    cell.text = text.value_or("");
  }
  if (cell.state != StoredPath::State::read) co_return std::nullopt;
  co_return platform::find_on_path(name, cell.text);
}

// Cheapest places first: a login shell may be started only when the first two searches fail.
// `name` is a view used after a suspension, so its text must outlive the whole await.
asio::awaitable<std::optional<fs::path>> locate_program(std::string_view name) {
  if (auto found = find_on_path(name)) co_return found;
  if (auto found = extra_tool_dirs(name)) co_return found;
  co_return co_await machine_path(name);
}

// A miss stored at second 0 is returned without a search at second 4; at second 10 it has expired,
// and the lookup runs again.
asio::awaitable<fs::path> cached_lookup(ToolPathCache& cache,
                                        std::function<asio::awaitable<fs::path>()> resolve) {
  if (auto path = cache.valid_path()) co_return *path;
  auto guard = co_await cache.resolution.lock();
  // Asked a second time because another caller may have stored the answer while this one waited
  // for the lock.
  if (auto path = cache.valid_path()) co_return *path;
  // A stale miss: the program may have been installed since, so the stored
  // PATH is read again too.
  if (cache.has_entry()) set_machine_path_stale();
  fs::path answer = co_await resolve();
  cache.store(answer);
  co_return answer;
}

asio::awaitable<fs::path> find_tool(std::string_view name, ToolPathCache& cache) {
  // The lambda is a coroutine that reads `name` from its closure, so the closure must outlive it:
  // cached_lookup's own parameter holds it until the answer is there.
  std::function<asio::awaitable<fs::path>()> resolve = [name]() -> asio::awaitable<fs::path> {
    auto found = co_await locate_program(name);
    // The bare name stands for a miss. Being relative, it is what makes valid_path let the entry
    // expire.
    co_return found ? *found : fs::path(std::string(name));
  };
  co_return co_await cached_lookup(cache, std::move(resolve));
}

// Not a coroutine itself: it hands on find_tool's awaitable, which may start later. That works
// because the name is a literal and the cache is never freed; the three below are alike.
asio::awaitable<fs::path> find_claude() {
  return find_tool("claude", *agent_path_cache(HarnessKind::Kind::ClaudeCode));
}
asio::awaitable<fs::path> find_pi() {
  return find_tool("pi", *agent_path_cache(HarnessKind::Kind::Pi));
}
asio::awaitable<fs::path> find_fx() {
  return find_tool("fx", *agent_path_cache(HarnessKind::Kind::Fx));
}
asio::awaitable<fs::path> find_grok() {
  return find_tool("grok", *agent_path_cache(HarnessKind::Kind::Grok));
}

asio::awaitable<void> forget_agent(HarnessKind harness) {
  ToolPathCache* cache = agent_path_cache(harness);
  if (!cache) co_return;
  // Waits for a lookup in progress, which would otherwise store its old answer after the clearing.
  auto guard = co_await cache->resolution.lock();
  cache->clear();
  // Needed here because a cleared cache has no entry, so cached_lookup would not mark the PATH as
  // stale by itself.
  set_machine_path_stale();
}

// ---------------------------------------------------------------- other tools

asio::awaitable<std::optional<fs::path>> find_gh() {
  GhCell& cell = gh_cell();
  {
    // In a block of its own, so that the lock is released before the search suspends; a mutex must
    // be unlocked by the thread that locked it, and a coroutine may resume on another.
    std::shared_lock guard(cell.lock);
    if (cell.resolved) co_return cell.path;
  }
  uint64_t generation = cell.generation.load();
  auto found = co_await locate_program("gh");
  std::unique_lock guard(cell.lock);
  // If forget_gh ran during the search, the count has moved, say from 0 to 1, and the answer is
  // returned but not cached. A miss is cached like a hit and, unlike an agent's, stays until
  // forgotten.
  if (cell.generation.load() == generation) {
    cell.resolved = true;
    cell.path = found;
  }
  co_return found;
}

void forget_gh() {
  GhCell& cell = gh_cell();
  {
    std::unique_lock guard(cell.lock);
    cell.resolved = false;
    cell.path.reset();
    // Raised under the lock that find_gh holds to compare and store, so a forget falls wholly
    // before or wholly after that step.
    cell.generation.fetch_add(1);
  }
  set_machine_path_stale();
}

// Starts no search. None may mean not looked for yet as well as not found.
std::optional<fs::path> cached_gh() {
  GhCell& cell = gh_cell();
  std::shared_lock guard(cell.lock);
  return cell.resolved ? cell.path : std::nullopt;
}

// The copy under the home directory wins over one on the PATH. Nothing is remembered, so each call
// looks at the disk again, and the login shell's PATH is not tried.
std::optional<fs::path> find_boat() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  fs::path own = *home / ".ascii" / "bin" / "boat";
  std::error_code ec;
  if (fs::is_regular_file(own, ec)) return own;
  if (auto found = find_on_path("boat")) return found;
  return extra_tool_dirs("boat");
}

std::optional<fs::path> find_ffmpeg() {
  std::vector<fs::path> folders;
  if (auto path = platform::env_var("PATH")) {
    for (const auto& entry : platform::split_path_list(*path)) {
      // An empty PATH entry traditionally means the current directory; it is dropped, so that an
      // ffmpeg lying there isn't picked up by that route.
      if (!entry.empty()) folders.emplace_back(entry);
    }
  }
  for (const char* folder : {"/usr/bin", "/usr/local/bin", "/opt/homebrew/bin", "/snap/bin"}) {
    folders.emplace_back(folder);
  }
  for (const auto& folder : folders) {
    if (auto found = candidate_in(folder, "ffmpeg")) return found;
  }
  return std::nullopt;
}

std::optional<fs::path> node_dir() {
  NodeDir& cell = node_cell();
  std::lock_guard guard(cell.lock);
  // Searched once, under the lock, so that concurrent callers wait for one result. A miss is kept
  // as well: a node installed later goes unseen until the process restarts.
  if (!cell.computed) {
    auto node = find_on_path("node");
    if (!node) node = extra_tool_dirs("node");
    if (node) cell.folder = node->parent_path();
    cell.computed = true;
  }
  return cell.folder;
}

// A path the caller already has wins. Otherwise the name is joined to the cached folder, where the
// search saw the file, without looking at the disk again.
std::optional<fs::path> node_exe(std::optional<fs::path> found) {
  if (found) return found;
  if (auto folder = node_dir()) return *folder / "node";
  return std::nullopt;
}

// An empty function brings back the steady clock.
void set_lookup_clock_for_tests(std::function<SteadyTime()> clock) {
  LookupClock& c = lookup_clock();
  std::lock_guard guard(c.lock);
  c.now = std::move(clock);
}

// Meant for moments when no lookup is running: it takes no resolution lock and leaves gh's
// generation alone, so a search in flight could still store its answer afterwards.
void reset_lookups_for_tests() {
  for (auto kind : {HarnessKind::Kind::ClaudeCode, HarnessKind::Kind::Codex, HarnessKind::Kind::Pi,
                    HarnessKind::Kind::Fx, HarnessKind::Kind::Grok, HarnessKind::Kind::OpenCode}) {
    agent_path_cache(kind)->clear();
  }
  {
    GhCell& cell = gh_cell();
    std::unique_lock guard(cell.lock);
    cell.resolved = false;
    cell.path.reset();
  }
  {
    NodeDir& cell = node_cell();
    std::lock_guard guard(cell.lock);
    cell.computed = false;
    cell.folder.reset();
  }
  // The stored PATH is reset through its mark, since its own lock can only be awaited in a
  // coroutine.
  machine_path_stale.store(true);
}

}  // namespace nolm::harness
