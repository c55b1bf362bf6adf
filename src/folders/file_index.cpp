/*
 * Keeps a searchable list of file names per root folder and hands out fuzzy matches from it. A
 * search goes through index_for, which finds or starts an index in a registry under one mutex; the
 * search then runs on the index under its own shared lock. Each index has one scanner thread that
 * loads ignore rules, walks the folders, stores the list and then applies inotify events until the
 * index ends. That thread alone touches the watch maps and the repository, so only files_ and
 * known_ need the lock. Those two hold the same paths and must change together.
 */
#include "folders/file_index.h"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <map>

#include "base/log.h"
#include "folders/git2_calls.h"
#include "folders/index_store.h"

namespace nolm::folders {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// In "fooBar.cpp" the "f", the "B" and the "c" after the dot are word starts. A capital after a
// digit is not, as only a lowercase letter before it counts.
bool word_start(std::string_view path, size_t i) {
  if (i == 0) return true;
  char before = path[i - 1];
  if (before == '/' || before == '_' || before == '-' || before == '.' || before == ' ')
    return true;
  return before >= 'a' && before <= 'z' && path[i] >= 'A' && path[i] <= 'Z';
}

// last_used moves only in index_for. An entry taken out of the registry lives on while a caller
// still holds its index.
struct Entry {
  std::shared_ptr<FileIndex> index;
  std::chrono::steady_clock::time_point last_used;
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, Entry> entries;
  Clock clock = [] { return std::chrono::steady_clock::now(); };
};

std::atomic<int64_t> scan_pause_ms{0};

// Never destroyed, so the detached reaper can still lock it while the process exits.
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

// The catch sits inside the call_once body, so a failed thread start also counts as done and is
// not tried again.
void start_reaper() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      std::thread reaper([] {
        // Linux keeps at most 15 bytes of a thread's name.
        pthread_setname_np(pthread_self(), "file-index-reap");
        for (;;) {
          std::this_thread::sleep_for(std::chrono::seconds(60));
          reap_idle_indexes();
        }
      });
      reaper.detach();
    } catch (...) {
      // Without the thread idle indexes stay until they are evicted.
    }
  });
}

}  // namespace

SearchHit search_hit(std::string path) {
  SearchHit hit;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    hit.name = path;
  } else {
    hit.dir = path.substr(0, slash);
    hit.name = path.substr(slash + 1);
  }
  // Moved last, because name and dir are cut from it above.
  hit.path = std::move(path);
  return hit;
}

// Each letter takes the first match after the one before, with no backtracking for a better one.
// For "ab" in "src/ab.cpp", "a" earns 10 + 10 (word start) + 5 (file name) and "b" earns 10 + 15
// (run) + 5, so 55; times 1000, less the length of 10, gives 54990. The length is capped at 999,
// so it decides only between equal scores.
std::optional<int> fuzzy_score(std::string_view query, std::string_view path) {
  size_t name_start = path.rfind('/');
  name_start = name_start == std::string_view::npos ? 0 : name_start + 1;
  int score = 0;
  size_t at = 0;
  size_t previous = std::string_view::npos;
  for (char q : query) {
    // A space leaves `previous` alone, so "a b" scores exactly like "ab".
    if (q == ' ') continue;
    char want = lower(q);
    while (at < path.size() && lower(path[at]) != want) ++at;
    if (at == path.size()) return std::nullopt;
    score += 10;
    if (previous != std::string_view::npos && at == previous + 1) score += 15;
    if (word_start(path, at)) score += 10;
    if (at >= name_start) score += 5;
    previous = at++;
  }
  // Shorter paths first among equal matches.
  return score * 1000 - static_cast<int>(std::min<size_t>(path.size(), 999));
}

// stat follows links, so a root that is a link to a folder is accepted. The stored list is added
// before the thread starts, which is why from_store_ can be a plain bool.
Result<std::shared_ptr<FileIndex>> FileIndex::start(std::string root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected("not a folder: " + root);
  }
  std::shared_ptr<FileIndex> index(new FileIndex(std::move(root)));
  index->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Searchable before the scan has begun.
  if (auto stored = load_stored_files(index->root_)) {
    index->add(std::move(*stored));
    index->from_store_ = true;
  }
  try {
    // The thread gets a raw pointer: a shared_ptr of its own would keep the index alive and the
    // destructor would never run. The destructor joins the thread, so the pointer stays valid for
    // it.
    index->scanner_ = std::thread([raw = index.get()] {
      pthread_setname_np(pthread_self(), "file-index-scan");
      raw->run();
    });
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return index;
}

// The flag is set before the wake-up so that the thread sees it when poll returns. The descriptor
// is closed only after the join, since the thread polls it. Whoever drops the last reference waits
// here for the scanner to finish.
FileIndex::~FileIndex() {
  stop_ = true;
  if (wake_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }
  if (scanner_.joinable()) scanner_.join();
  if (wake_ >= 0) ::close(wake_);
}

size_t FileIndex::size() const {
  std::shared_lock lock(mutex_);
  return files_.size();
}

void FileIndex::add(std::vector<std::string> batch) {
  std::unique_lock lock(mutex_);
  for (auto& path : batch) {
    // insert copies the path into known_ before it is moved into files_; a path already known is
    // skipped.
    if (known_.insert(path).second) files_.push_back(std::move(path));
  }
}

void FileIndex::remove_file(const std::string& rel) {
  std::unique_lock lock(mutex_);
  // known_ answers first, so an unlisted path costs no search through files_, and the find below
  // cannot come back empty.
  if (known_.erase(rel) == 0) return;
  files_.erase(std::find(files_.begin(), files_.end(), rel));
}

void FileIndex::remove_tree(const std::string& rel) {
  // With the slash, removing "src" leaves "src2/a.cpp" alone.
  const std::string below = rel + "/";
  {
    std::unique_lock lock(mutex_);
    std::erase_if(files_, [&](const std::string& f) {
      if (!f.starts_with(below)) return false;
      known_.erase(f);
      return true;
    });
  }
  // A folder moved away keeps its kernel watch, which would go on reporting under the old path, so
  // the watches go too.
  for (auto it = watched_.begin(); it != watched_.end();) {
    if (it->first == rel || it->first.starts_with(below)) {
      ::inotify_rm_watch(inotify_, it->second);
      watches_.erase(it->second);
      it = watched_.erase(it);
    } else {
      ++it;
    }
  }
}

// Rules are matched relative to the work tree: with prefix_ "app/", the folder "build" is asked
// about as "app/build/". The ending slash lets folder-only rules match. An error from libgit2
// counts as not ignored.
bool FileIndex::ignored(const std::string& rel, bool dir) const {
  if (!repo_) return false;
  int is = 0;
  std::string path = prefix_ + rel + (dir ? "/" : "");
  return git_->git_ignore_path_is_ignored(&is, repo_, path.c_str()) == 0 && is == 1;
}

// Works through a stack of folders instead of recursing, and looks at stop_ before each one.
// Besides the first scan it serves new folders and the rescan after lost events.
void FileIndex::walk(const std::string& start) {
  std::vector<std::string> batch;
  std::vector<std::string> pending = {start};
  // Changed contents are not asked for, since only names are listed.
  constexpr uint32_t kWatched = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
  while (!pending.empty() && !stop_) {
    std::string rel = std::move(pending.back());
    pending.pop_back();
    if (int64_t pause = scan_pause_ms.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
    std::string folder = rel.empty() ? root_ : root_ + "/" + rel;
    // Watched before it is read: a file made in between shows up twice at
    // most, never not at all.
    if (inotify_ >= 0 && !watched_.contains(rel)) {
      int wd = ::inotify_add_watch(inotify_, folder.c_str(), kWatched);
      // Past the user's watch limit the folder is only scanned.
      if (wd >= 0) {
        // inotify returns the same descriptor for a folder it already watches, even under a new
        // name. The old name has to go, or its later removal in remove_tree would end the watch
        // now held by the new one.
        if (auto old = watches_.find(wd); old != watches_.end()) watched_.erase(old->second);
        watches_[wd] = rel;
        watched_[rel] = wd;
      }
    }
    DIR* handle = ::opendir(folder.c_str());
    // A folder that has vanished or may not be read is passed over and the walk goes on.
    if (!handle) continue;
    while (dirent* child = ::readdir(handle)) {
      std::string_view name = child->d_name;
      if (name == "." || name == ".." || name == ".git") continue;
      std::string path = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
      unsigned char type = child->d_type;
      // Some file systems leave the type unset. lstat looks at the entry itself, so a link to a
      // folder is still not entered.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        std::string full = folder + "/" + std::string(name);
        if (::lstat(full.c_str(), &st) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      // Links are not followed: a link to a folder could lead out or round.
      if (type == DT_DIR) {
        if (!ignored(path, true)) pending.push_back(std::move(path));
      } else if (type == DT_REG || type == DT_LNK) {
        if (!ignored(path, false)) batch.push_back(std::move(path));
      }
    }
    ::closedir(handle);
    // Has to come before the batch is moved into add below.
    if (seen_) seen_->insert(batch.begin(), batch.end());
    // Each folder's files are searchable as soon as it has been read.
    if (!batch.empty()) add(std::exchange(batch, {}));
  }
}

// The buffer holds one event after another, each a header followed by event->len bytes of name.
// `at` moves on before the event is handled, so every `continue` goes to the next one.
void FileIndex::apply_events(const char* bytes, size_t size) {
  for (size_t at = 0; at + sizeof(inotify_event) <= size;) {
    const auto* event = reinterpret_cast<const inotify_event*>(bytes + at);
    at += sizeof(inotify_event) + event->len;
    // Tested before the lookup below, because an overflow event belongs to no watch.
    if (event->mask & IN_Q_OVERFLOW) {
      // Events were lost: start again from the folder itself.
      for (const auto& [wd, rel] : watches_) ::inotify_rm_watch(inotify_, wd);
      watches_.clear();
      watched_.clear();
      {
        std::unique_lock lock(mutex_);
        files_.clear();
        known_.clear();
      }
      walk("");
      continue;
    }
    // Events still queued for a watch that was removed meanwhile find no folder here and are
    // skipped.
    auto folder = watches_.find(event->wd);
    if (folder == watches_.end()) continue;
    // The kernel drops these watches itself, so only the maps are cleaned. watched_ goes first, as
    // its key is read from the entry erased next.
    if (event->mask & (IN_IGNORED | IN_DELETE_SELF)) {
      watched_.erase(folder->second);
      watches_.erase(folder);
      continue;
    }
    if (event->len == 0) continue;
    std::string name = event->name;  // NUL-padded
    if (name == ".git") continue;
    std::string path = folder->second.empty() ? name : folder->second + "/" + name;
    bool dir = (event->mask & IN_ISDIR) != 0;
    if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
      if (ignored(path, dir)) continue;
      // Files may have been put into the new folder before it had a watch, so it is walked rather
      // than just watched; add drops those reported twice.
      if (dir) {
        walk(path);
      } else {
        add({path});
      }
    } else if (event->mask & (IN_DELETE | IN_MOVED_FROM)) {
      // No ignore check is needed here: removing a path that was never listed changes nothing.
      if (dir) {
        remove_tree(path);
      } else {
        remove_file(path);
      }
    }
  }
}

void FileIndex::store_list() {
  std::vector<std::string> files;
  {
    std::shared_lock lock(mutex_);
    files = files_;
  }
  store_files(root_, files);
  dirty_ = false;
}

void FileIndex::follow_changes() {
  constexpr auto kStoreEvery = std::chrono::seconds(2);
  // Aligned because apply_events reads the event headers in place.
  alignas(inotify_event) char buffer[64 * 1024];
  pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
  auto stored = std::chrono::steady_clock::now();
  while (!stop_) {
    // Without the wake-up descriptor the end is looked for every 100 ms.
    int wait = wake_ >= 0 ? -1 : 100;
    // With unsaved changes poll must wake even if nothing more happens. If the last store was 500
    // ms ago it waits 1500 ms; if it is overdue, 0.
    if (dirty_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          stored + kStoreEvery - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, wait < 0 ? 2000 : wait));
    }
    if (::poll(fds, wake_ >= 0 ? 2 : 1, wait) < 0 && errno != EINTR) return;
    if (stop_) return;
    // The descriptor does not block, so the read fails once the queue is empty and ends the loop.
    for (;;) {
      ssize_t n = ::read(inotify_, buffer, sizeof buffer);
      if (n <= 0) break;
      apply_events(buffer, static_cast<size_t>(n));
      dirty_ = true;
    }
    // Checked again because new events can wake poll before the two seconds are over.
    if (dirty_ && std::chrono::steady_clock::now() - stored >= kStoreEvery) {
      store_list();
      stored = std::chrono::steady_clock::now();
    }
  }
}

void FileIndex::run() {
  // Without libgit2 the folder is listed as one that is no repository.
  auto loaded = git2_calls();
  if (!loaded) log_line("[folders err] " + loaded.error());
  git_ = loaded ? *loaded : nullptr;
  // With no flags libgit2 also looks in the parent folders, so the root may lie deep inside the
  // work tree.
  if (git_ && git_->git_repository_open_ext(&repo_, root_.c_str(), 0, nullptr) == 0) {
    const char* workdir = git_->git_repository_workdir(repo_);
    std::error_code ec;
    auto canonical_root = std::filesystem::canonical(root_, ec);
    auto canonical_work =
        workdir ? std::filesystem::canonical(workdir, ec) : std::filesystem::path();
    // A bare repository has no work tree to place the root in; the folder is then listed without
    // ignore rules.
    if (!workdir || ec) {
      git_->git_repository_free(repo_);
      repo_ = nullptr;
    } else {
      // Root /w/app in the work tree /w gives "app/"; when both are the same folder the result is
      // "." and the prefix stays empty.
      auto rel = canonical_root.lexically_relative(canonical_work);
      if (!rel.empty() && rel != ".") prefix_ = rel.string() + "/";
    }
  }
  // Without inotify (no instances left) the index keeps its first scan.
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  std::unordered_set<std::string> seen;
  if (from_store_) seen_ = &seen;
  walk("");
  // After an early stop `seen` is incomplete, and files merely not reached yet would be dropped.
  if (seen_ && !stop_) {
    std::unique_lock lock(mutex_);
    std::erase_if(files_, [&](const std::string& f) {
      if (seen.contains(f)) return false;
      known_.erase(f);
      return true;
    });
  }
  // `seen` is local to this function, while apply_events calls walk again later.
  seen_ = nullptr;
  seen.clear();
  // Cleared only after stale files are gone, so a search that waited for the scan does not find
  // them.
  scanning_ = false;
  // A scan cut short is not stored, so it cannot replace a fuller list.
  if (!stop_) store_list();
  if (inotify_ >= 0) follow_changes();
  // Saves changes made after the last periodic store.
  if (dirty_) store_list();
  if (inotify_ >= 0) ::close(inotify_);
  if (repo_) git_->git_repository_free(repo_);
  repo_ = nullptr;
}

// Scores are paired with positions in files_, so the shared lock is held until the hits are built.
// Only the best `count` are sorted; equal scores keep the list's order.
std::vector<SearchHit> FileIndex::search(std::string_view query, size_t limit) const {
  std::vector<std::pair<int, size_t>> scored;
  std::shared_lock lock(mutex_);
  for (size_t i = 0; i < files_.size(); ++i) {
    if (auto score = fuzzy_score(query, files_[i])) scored.emplace_back(*score, i);
  }
  size_t count = std::min(limit, scored.size());
  auto better = [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  };
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(count),
                    scored.end(), better);
  std::vector<SearchHit> hits;
  hits.reserve(count);
  for (size_t i = 0; i < count; ++i) hits.push_back(search_hit(files_[scored[i].second]));
  return hits;
}

Result<std::shared_ptr<FileIndex>> index_for(const std::string& root) {
  start_reaper();
  Registry& r = registry();
  std::shared_ptr<FileIndex> evicted;  // ends after the lock is released
  std::lock_guard lock(r.mutex);
  auto now = r.clock();
  if (auto it = r.entries.find(root); it != r.entries.end()) {
    it->second.last_used = now;
    return it->second.index;
  }
  // Started with the registry locked, so two callers asking for one root cannot create two
  // indexes. Others wait for the stored list to load, but not for the scan.
  auto index = FileIndex::start(root);
  if (!index) {
    return std::unexpected(
        with_cause("couldn't start indexing the project's files", index.error()));
  }
  r.entries.emplace(root, Entry{*index, now});
  // At most one entry is over the limit, so a single `evicted` is enough to carry the old index
  // past the unlock.
  while (r.entries.size() > kMaxIndexes) {
    auto oldest = r.entries.begin();
    for (auto it = r.entries.begin(); it != r.entries.end(); ++it) {
      if (it->second.last_used < oldest->second.last_used) oldest = it;
    }
    evicted = std::move(oldest->second.index);
    r.entries.erase(oldest);
  }
  return *index;
}

Result<> warm_file_index(const std::string& root) {
  auto index = index_for(root);
  if (!index) return std::unexpected(index.error());
  return {};
}

Result<std::vector<SearchHit>> search_files(const std::string& root, std::string_view query,
                                            size_t limit) {
  // The shared_ptr held here keeps the index alive through the wait, even if it is evicted
  // meanwhile.
  auto index = index_for(root);
  if (!index) return std::unexpected(index.error());
  auto started = std::chrono::steady_clock::now();
  while ((*index)->scanning() && std::chrono::steady_clock::now() - started < kScanWait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return (*index)->search(query, limit);
}

void reap_idle_indexes() {
  Registry& r = registry();
  std::vector<std::shared_ptr<FileIndex>> dropped;  // ended outside the lock
  std::lock_guard lock(r.mutex);
  auto now = r.clock();
  for (auto it = r.entries.begin(); it != r.entries.end();) {
    // Rounded down to whole seconds: 599.9 seconds idle counts as 599 and stays.
    auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.last_used);
    if (idle >= kIndexIdle) {
      dropped.push_back(std::move(it->second.index));
      it = r.entries.erase(it);
    } else {
      ++it;
    }
  }
}

size_t open_index_count() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.entries.size();
}

bool index_is_open(const std::string& root) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.entries.contains(root);
}

// An empty clock puts the steady clock back.
void set_index_clock_for_tests(Clock clock) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.clock = clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); });
}

void set_scan_pause_for_tests(std::chrono::milliseconds pause) { scan_pause_ms = pause.count(); }

void forget_indexes_for_tests() {
  Registry& r = registry();
  // Swapped out first, so the threads are joined after the registry is unlocked.
  std::map<std::string, Entry> gone;
  {
    std::lock_guard lock(r.mutex);
    gone.swap(r.entries);
  }
}

}  // namespace nolm::folders
