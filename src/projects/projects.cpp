/*
 * Keeps the user's project list in projects.json and answers commands that read or change it. A
 * change goes through update_projects, which locks, loads, edits, saves if needed and returns the
 * list. Git remotes come from elsewhere: lookups fill a process-wide cache keyed by project path,
 * and attach_remotes copies them onto each answer. Most commands refresh that cache before they
 * take the list locks, so slow git lookups do not hold up other changes.
 */
#include "projects/projects.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/home.h"
#include "base/log.h"
#include "base/time.h"
#include "base/unicode.h"
#include "git/remote_urls.h"
#include "platform/canonical_path.h"
#include "platform/text.h"
#include "runtime/async_mutex.h"
#include "store/data_dir.h"
#include "store/json_file.h"

namespace nolm::projects {

namespace {

// A missing entry means no lookup has finished for that path; an entry holding none means one
// finished without an identity. attach_remotes shows both as no remote.
struct RemoteCache {
  std::mutex mutex;
  std::map<std::string, std::optional<std::string>> entries;
};

// Made on first use and never freed, so it stays usable while the process exits.
RemoteCache& remote_cache() {
  static auto* cache = new RemoteCache();
  return *cache;
}

runtime::AsyncMutex& projects_lock() {
  static auto* lock = new runtime::AsyncMutex();
  return *lock;
}

// Accepts one half of "owner/name". A leading "-" could be read as an option on gh's command line,
// and "." or ".." would lead out of the clone root.
bool valid_slug_segment(std::string_view s) {
  if (s.empty() || s.front() == '-' || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

// Holds the process-wide mutex and then the file's lock; they go in reverse.
struct ListLocks {
  runtime::AsyncMutex::Guard guard;
  store::StoreLock file;
};

// The mutex orders the coroutines of this process, the file lock orders processes. Taking them in
// this one order keeps two callers from each holding what the other waits for. If the file lock
// fails, the mutex is released on return.
asio::awaitable<Result<ListLocks>> lock_list() {
  auto guard = co_await projects_lock().lock();
  auto file_or = co_await store::lock_store_file("projects.json");
  auto file = CO_TRY(std::move(file_or));
  co_return ListLocks{std::move(guard), std::move(file)};
}

using Edit = std::function<bool(ProjectList&)>;

}  // namespace

// Load, edit and save happen under one hold of the locks, so no update made through here is lost
// between them. `edit` returns whether the list changed; on false nothing is written. It runs at
// most once per call, which lets callers move their arguments out inside it.
asio::awaitable<Result<ProjectList>> update_projects(std::function<bool(ProjectList&)> edit) {
  auto locks = co_await lock_list();
  if (!locks) co_return std::unexpected(locks.error());
  auto list_or = co_await load_projects();
  auto list = CO_TRY(std::move(list_or));
  if (edit(list)) {
    CO_TRY_VOID(co_await save_projects(list));
  }
  // Attached after the save, so the cached remotes go into the answer and not into what was just
  // written.
  co_return attach_remotes(std::move(list));
}

std::string write_project_list(const ProjectList& list) { return json::to_string(list); }

Result<ProjectList> read_project_list(std::string_view text) {
  auto list = json::from_str<ProjectList>(text);
  if (!list) return std::unexpected(list.error().to_string());
  return std::move(*list);
}

// "/a/b" gives "b". Where no usable last part exists, the whole path is the name: "/" stays "/"
// and "/a/.." stays "/a/..". Bytes that are not UTF-8 are replaced, so the name may differ from
// the folder's.
std::string default_project_name(const fs::path& path) {
  fs::path last = path.filename();
  if (last.empty() || last == "." || last == "..") {
    // "/a/b/" names its folder "b"; "/" and ".." have no name of their own.
    fs::path trimmed = path.parent_path();
    if (!path.empty() && path.native().back() == '/' && path != path.root_path()) {
      last = trimmed.filename();
    }
    if (last.empty() || last == "." || last == "..") return utf8_lossy(path.native());
  }
  return utf8_lossy(last.native());
}

// Moves an entry by `delta` places. An unknown path, a zero move or one past either end returns
// false and leaves the list alone; moves are not shortened to fit. In a list of five, the entry at
// 2 can move by -2 to 2.
bool move_project_entry(ProjectList& list, std::string_view path, int64_t delta) {
  auto it =
      std::find_if(list.begin(), list.end(), [&](const Project& p) { return p.path == path; });
  if (it == list.end() || delta == 0) return false;
  int64_t from = it - list.begin();
  // Compared without forming from + delta, which could overflow.
  if (delta < 0 ? delta < -from : delta >= static_cast<int64_t>(list.size()) - from) return false;
  int64_t to = from + delta;
  Project moving = std::move(*it);
  // `to` is the index after the move, so the entry is erased before it is inserted. Moving C by 2
  // in A B C D E leaves A B D E, and inserting at 4 gives A B D E C.
  list.erase(it);
  list.insert(list.begin() + to, std::move(moving));
  return true;
}

// `from` must match exactly, while `to` is trimmed, and a blank one clears the space. The result
// tells whether an entry matched, even if its space stays the same.
bool retag_projects(ProjectList& list, std::string_view from, std::optional<std::string> to) {
  std::optional<std::string> space = platform::trimmed_nonempty(std::move(to));
  bool matched = false;
  for (Project& p : list) {
    if (p.space && *p.space == from) {
      p.space = space;
      matched = true;
    }
  }
  return matched;
}

Result<fs::path> require_home_dir() {
  auto home = home_dir();
  if (!home) return std::unexpected("could not resolve home directory");
  return *home;
}

fs::path clone_root(const fs::path& home) { return home / "nolm"; }

std::optional<std::string> repo_name_of_slug(std::string_view slug) {
  size_t slash = slug.find('/');
  // Split at the first slash: "o/app" gives "app", while "a/b/c" fails because the rest, "b/c",
  // holds a character no segment may have.
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view owner = slug.substr(0, slash);
  std::string_view name = slug.substr(slash + 1);
  if (!valid_slug_segment(owner) || !valid_slug_segment(name)) return std::nullopt;
  return std::string(name);
}

void remember_remote(const std::string& path, std::optional<std::string> identity) {
  RemoteCache& cache = remote_cache();
  std::lock_guard lock(cache.mutex);
  // Overwrites in either case, so a lookup that finds no identity also clears an older one.
  cache.entries[path] = std::move(identity);
}

ProjectList attach_remotes(ProjectList list) {
  RemoteCache& cache = remote_cache();
  std::lock_guard lock(cache.mutex);
  for (Project& p : list) {
    auto it = cache.entries.find(p.path);
    p.remote = it == cache.entries.end() ? std::nullopt : it->second;
  }
  return list;
}

std::vector<std::string> project_paths(const ProjectList& list) {
  std::vector<std::string> paths;
  paths.reserve(list.size());
  for (const Project& p : list) paths.push_back(p.path);
  return paths;
}

std::string clone_move_error(std::string_view folder, const std::error_code& cause) {
  return "could not move the clone into " + std::string(folder) + ": " + cause.message();
}

void forget_remotes_for_tests() {
  RemoteCache& cache = remote_cache();
  std::lock_guard lock(cache.mutex);
  cache.entries.clear();
}

asio::awaitable<Result<fs::path>> projects_path() {
  auto dir_or = co_await store::ensure_data_dir();
  auto dir = CO_TRY(std::move(dir_or));
  co_return dir / "projects.json";
}

// Takes no lock itself: update_projects calls it while holding both, and the readers call it with
// none.
asio::awaitable<Result<ProjectList>> load_projects() {
  auto path_or = co_await projects_path();
  const fs::path path = CO_TRY(std::move(path_or));
  auto list = co_await store::read_json_file<ProjectList>(path);
  if (list) co_return std::move(*list);
  // A damaged file stays where it is (the commands fail on it);
  // a copy beside it keeps what it held while the user mends or replaces it.
  if (list.error().damaged()) {
    // A copy that fails is only logged; the caller gets the read error either way.
    if (auto kept = co_await store::keep_damaged_copy(path); !kept)
      log_line("[projects err] " + log_safe(kept.error()));
  }
  co_return std::unexpected(list.error().message);
}

// Call this with the list locks held, as update_projects does. It replaces the whole list, so
// without them it could undo another change.
asio::awaitable<Result<>> save_projects(const ProjectList& list) {
  auto path_or = co_await projects_path();
  auto path = CO_TRY(std::move(path_or));
  std::string text = write_project_list(list);
  CO_TRY_DISCARD(co_await store::write_atomic(path, std::move(text)));
  co_return Result<>{};
}

asio::awaitable<Result<std::string>> resolve_project_dir(std::string typed) {
  fs::path path = typed;
  // Only a leading "~/" is expanded: "~/src" becomes "src" under the home folder, while "~" alone
  // is taken as a relative path.
  if (typed.size() > 1 && typed.starts_with("~/")) {
    auto home = CO_TRY(require_home_dir());
    path = home / typed.substr(2);
  }
  // Entries are found by comparing path text, so links and relative parts must be resolved first
  // or one folder could be listed twice.
  auto canonical = co_await platform::canonicalize_path(path);
  if (!canonical) co_return std::unexpected("no such directory: " + typed);
  struct stat st {};
  // A plain file also has a canonical path, so the folder check is separate.
  if (::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    co_return std::unexpected("not a directory: " + typed);
  }
  co_return utf8_lossy(canonical->native());
}

// Takes the path by value, since the coroutine may start after the caller's string is gone.
asio::awaitable<void> lookup_remote(std::string path) {
  auto identity = co_await git::origin_identity(path, kRemoteLookupLimit);
  remember_remote(path, std::move(identity));
}

asio::awaitable<void> lookup_remotes_of(const ProjectList& list) {
  if (list.empty()) co_return;
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, lookup_remote(std::string()), asio::deferred));
  std::vector<Op> lookups;
  lookups.reserve(list.size());
  for (std::string& path : project_paths(list)) {
    lookups.push_back(asio::co_spawn(executor, lookup_remote(std::move(path)), asio::deferred));
  }
  // Waits for every lookup, so the cache is up to date when this returns.
  auto group = asio::experimental::make_parallel_group(std::move(lookups));
  (void)co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

asio::awaitable<void> refresh_remotes() {
  auto list = co_await load_projects();
  // The error is dropped here because the callers load the list again afterwards and report it
  // then.
  if (!list) co_return;
  co_await lookup_remotes_of(*list);
}

asio::awaitable<Result<ProjectList>> list_projects() {
  // The answer is read after the lookups, so a change made meanwhile shows.
  co_await refresh_remotes();
  auto list_or = co_await load_projects();
  auto list = CO_TRY(std::move(list_or));
  co_return attach_remotes(std::move(list));
}

asio::awaitable<Result<ProjectList>> add_project(std::string typed) {
  auto resolved_or = co_await resolve_project_dir(typed);
  auto resolved = CO_TRY(std::move(resolved_or));
  co_await refresh_remotes();
  // A new folder is not in the stored list yet, so the refresh above does not cover it.
  co_await lookup_remote(resolved);
  std::string path = resolved;
  // Refers to a local of this coroutine, which lives on while the update is awaited.
  Edit edit = [&path](ProjectList& list) {
    std::string now = now_rfc3339();
    auto it =
        std::find_if(list.begin(), list.end(), [&](const Project& p) { return p.path == path; });
    if (it != list.end()) {
      // A known project keeps its name, space and place; only the time changes. A new one goes to
      // the end.
      it->last_selected = now;
    } else {
      list.push_back(Project{.path = path,
                             .name = default_project_name(path),
                             .space = std::nullopt,
                             .remote = std::nullopt,
                             .last_selected = now});
    }
    return true;
  };
  co_return co_await update_projects(std::move(edit));
}

asio::awaitable<Result<ProjectList>> remove_project(std::string path) {
  co_await refresh_remotes();
  Edit edit = [&path](ProjectList& list) {
    std::erase_if(list, [&](const Project& p) { return p.path == path; });
    // True even when no entry matched, so the list is written either way.
    return true;
  };
  co_return co_await update_projects(std::move(edit));
}

asio::awaitable<Result<ProjectList>> move_project(std::string path, int64_t delta) {
  co_await refresh_remotes();
  // A move that is refused is no error: the caller gets the list in its old order.
  Edit edit = [&path, delta](ProjectList& list) { return move_project_entry(list, path, delta); };
  co_return co_await update_projects(std::move(edit));
}

asio::awaitable<Result<ProjectList>> set_project_space(std::string path,
                                                       std::optional<std::string> space) {
  co_await refresh_remotes();
  Edit edit = [&path, &space](ProjectList& list) {
    auto it =
        std::find_if(list.begin(), list.end(), [&](const Project& p) { return p.path == path; });
    // An unknown path leaves the file unwritten and the call still succeeds.
    if (it == list.end()) return false;
    it->space = platform::trimmed_nonempty(std::move(space));
    return true;
  };
  co_return co_await update_projects(std::move(edit));
}

asio::awaitable<Result<ProjectList>> retag_space(std::string from, std::optional<std::string> to) {
  co_await refresh_remotes();
  // False when no project carries `from`, and then nothing is saved.
  Edit edit = [&from, &to](ProjectList& list) { return retag_projects(list, from, std::move(to)); };
  co_return co_await update_projects(std::move(edit));
}

// Does without the remote refresh, since the resulting list is dropped and only success or failure
// is returned. A path that is not in the list counts as success.
asio::awaitable<Result<>> set_last_selected_project(std::string path) {
  Edit edit = [&path](ProjectList& list) {
    auto it =
        std::find_if(list.begin(), list.end(), [&](const Project& p) { return p.path == path; });
    if (it == list.end()) return false;
    it->last_selected = now_rfc3339();
    return true;
  };
  CO_TRY_DISCARD(co_await update_projects(std::move(edit)));
  co_return Result<>{};
}

}  // namespace nolm::projects
