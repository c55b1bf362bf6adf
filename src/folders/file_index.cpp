#include "folders/file_index.h"

#include <dirent.h>
#include <git2.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

namespace nolm::folders {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool word_start(std::string_view path, size_t i) {
  if (i == 0) return true;
  char before = path[i - 1];
  if (before == '/' || before == '_' || before == '-' || before == '.' || before == ' ')
    return true;
  return before >= 'a' && before <= 'z' && path[i] >= 'A' && path[i] <= 'Z';
}

// libgit2 is started once for the process and never shut down.
void init_libgit2() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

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

Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

void start_reaper() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      std::thread reaper([] {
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
  hit.path = std::move(path);
  return hit;
}

std::optional<int> fuzzy_score(std::string_view query, std::string_view path) {
  size_t name_start = path.rfind('/');
  name_start = name_start == std::string_view::npos ? 0 : name_start + 1;
  int score = 0;
  size_t at = 0;
  size_t previous = std::string_view::npos;
  for (char q : query) {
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

Result<std::shared_ptr<FileIndex>> FileIndex::start(std::string root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected("not a folder: " + root);
  }
  std::shared_ptr<FileIndex> index(new FileIndex(std::move(root)));
  try {
    index->scanner_ = std::thread([raw = index.get()] { raw->scan(); });
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return index;
}

FileIndex::~FileIndex() {
  stop_ = true;
  if (scanner_.joinable()) scanner_.join();
}

size_t FileIndex::size() const {
  std::shared_lock lock(mutex_);
  return files_.size();
}

void FileIndex::add(std::vector<std::string> batch) {
  std::unique_lock lock(mutex_);
  files_.insert(files_.end(), std::make_move_iterator(batch.begin()),
                std::make_move_iterator(batch.end()));
}

void FileIndex::scan() {
  init_libgit2();
  git_repository* repo = nullptr;
  std::string prefix;  // the root relative to the work tree, with a "/"
  if (git_repository_open_ext(&repo, root_.c_str(), 0, nullptr) == 0) {
    const char* workdir = git_repository_workdir(repo);
    std::error_code ec;
    auto canonical_root = std::filesystem::canonical(root_, ec);
    auto canonical_work =
        workdir ? std::filesystem::canonical(workdir, ec) : std::filesystem::path();
    if (!workdir || ec) {
      git_repository_free(repo);
      repo = nullptr;
    } else {
      auto rel = canonical_root.lexically_relative(canonical_work);
      if (!rel.empty() && rel != ".") prefix = rel.string() + "/";
    }
  }
  auto ignored = [&](const std::string& rel, bool dir) {
    if (!repo) return false;
    int is = 0;
    std::string path = prefix + rel + (dir ? "/" : "");
    return git_ignore_path_is_ignored(&is, repo, path.c_str()) == 0 && is == 1;
  };
  std::vector<std::string> batch;
  std::vector<std::string> pending = {""};
  while (!pending.empty() && !stop_) {
    std::string rel = std::move(pending.back());
    pending.pop_back();
    if (int64_t pause = scan_pause_ms.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
    std::string folder = rel.empty() ? root_ : root_ + "/" + rel;
    DIR* handle = ::opendir(folder.c_str());
    if (!handle) continue;
    while (dirent* child = ::readdir(handle)) {
      std::string_view name = child->d_name;
      if (name == "." || name == ".." || name == ".git") continue;
      std::string path = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
      unsigned char type = child->d_type;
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
    // Each folder's files are searchable as soon as it has been read.
    if (!batch.empty()) add(std::exchange(batch, {}));
  }
  add(std::move(batch));
  if (repo) git_repository_free(repo);
  scanning_ = false;
}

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

Result<std::shared_ptr<FileIndex>> file_index_for(const std::string& root) {
  start_reaper();
  Registry& r = registry();
  std::shared_ptr<FileIndex> evicted;  // ends after the lock is released
  std::lock_guard lock(r.mutex);
  auto now = r.clock();
  if (auto it = r.entries.find(root); it != r.entries.end()) {
    it->second.last_used = now;
    return it->second.index;
  }
  auto index = FileIndex::start(root);
  if (!index) {
    return std::unexpected(
        with_cause("couldn't start indexing the project's files", index.error()));
  }
  r.entries.emplace(root, Entry{*index, now});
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

Result<> warm_file_index_blocking(const std::string& root) {
  auto index = file_index_for(root);
  if (!index) return std::unexpected(index.error());
  return {};
}

Result<std::vector<SearchHit>> search_file_index(const std::string& root, std::string_view query,
                                                 size_t limit) {
  auto index = file_index_for(root);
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

void set_index_clock_for_tests(Clock clock) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.clock = clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); });
}

void set_scan_pause_for_tests(std::chrono::milliseconds pause) { scan_pause_ms = pause.count(); }

void forget_indexes_for_tests() {
  Registry& r = registry();
  std::map<std::string, Entry> gone;
  {
    std::lock_guard lock(r.mutex);
    gone.swap(r.entries);
  }
}

}  // namespace nolm::folders
