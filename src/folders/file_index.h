#pragma once
// Quick-open: one index of a folder's files per root, built by a background
// scan that honours the repository's ignore rules (through libgit2), kept in
// a process-wide registry of at most four (the least recently used goes
// first) and dropped after ten minutes unused; searched with a fuzzy match.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "json/codec.h"

struct git_repository;  // libgit2's, inside this area only

namespace nolm::folders {

struct Git2Calls;

struct SearchHit {
  std::string path;
  std::string name;
  std::string dir;
  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};
NOLM_JSON_RECORD(SearchHit, "SearchHit", field("path", &SearchHit::path),
                 field("name", &SearchHit::name), field("dir", &SearchHit::dir))

// "dir" and "name" of a relative path split at its last "/".
SearchHit search_hit(std::string path);

// The score of `path` for `query` (letters in order, ASCII case folded;
// runs, starts of words and the file name weigh more), or none when the
// letters do not all occur in order. An empty query matches everything.
std::optional<int> fuzzy_score(std::string_view query, std::string_view path);

// One folder's files, relative with "/" separators. The scan runs on a
// thread of its own; afterwards that thread follows the folders through
// inotify (files made, removed or moved, folders made or moved in or out;
// a lost event queue scans again), until the index ends. With a store
// (index_store.h) the list the root's last index held is searchable at once;
// the scan then drops what is gone, and the list is stored again after the
// scan, at most every 2 seconds while files change, and when the index ends.
class FileIndex {
 public:
  static Result<std::shared_ptr<FileIndex>> start(std::string root);
  ~FileIndex();
  FileIndex(const FileIndex&) = delete;
  FileIndex& operator=(const FileIndex&) = delete;

  bool scanning() const { return scanning_.load(); }
  size_t size() const;
  // Best first, at most `limit`.
  std::vector<SearchHit> search(std::string_view query, size_t limit) const;

 private:
  explicit FileIndex(std::string root) : root_(std::move(root)) {}
  void run();
  // Reads `rel` and every folder below it that is not ignored, watching each
  // before reading it, so that no file made meanwhile is missed.
  void walk(const std::string& rel);
  bool ignored(const std::string& rel, bool dir) const;
  void add(std::vector<std::string> batch);
  void remove_file(const std::string& rel);
  void remove_tree(const std::string& rel);
  void follow_changes();
  void apply_events(const char* bytes, size_t size);
  void store_list();

  std::string root_;
  mutable std::shared_mutex mutex_;  // guards files_ and known_
  std::vector<std::string> files_;
  std::unordered_set<std::string> known_;
  std::atomic<bool> scanning_{true};
  std::atomic<bool> stop_{false};
  // Used by the scanner thread only.
  const Git2Calls* git_ = nullptr;
  ::git_repository* repo_ = nullptr;
  std::string prefix_;  // the root relative to the work tree, with a "/"
  int inotify_ = -1;
  int wake_ = -1;  // eventfd: the index ends
  std::unordered_map<int, std::string> watches_;
  std::unordered_map<std::string, int> watched_;
  // The list came from the store: the first scan drops what it does not find.
  bool from_store_ = false;
  // While the first scan checks a stored list: the files it has found.
  std::unordered_set<std::string>* seen_ = nullptr;
  bool dirty_ = false;  // changed since last stored
  std::thread scanner_;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr size_t kMaxIndexes = 4;
inline constexpr std::chrono::seconds kIndexIdle{600};
inline constexpr std::chrono::milliseconds kScanWait{1500};

// Finds or creates the root's index (the root as given, not made
// canonical); blocking. "couldn't start indexing the project's files: {}".
Result<std::shared_ptr<FileIndex>> index_for(const std::string& root);
Result<> warm_file_index(const std::string& root);
// Waits up to 1.5 seconds for the first scan, then answers what it has.
Result<std::vector<SearchHit>> search_files(const std::string& root, std::string_view query,
                                            size_t limit);
// Drops the indexes idle for 600 seconds or more (the reaper's sweep).
void reap_idle_indexes();
size_t open_index_count();
bool index_is_open(const std::string& root);
// Tests: the registry's clock, and an empty registry.
void set_index_clock_for_tests(Clock clock);
// Tests: a pause before each folder the scan reads, to make a slow scan.
void set_scan_pause_for_tests(std::chrono::milliseconds pause);
void forget_indexes_for_tests();

}  // namespace nolm::folders
