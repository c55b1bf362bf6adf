// The session index's read cache: the last list read or written, shared by
// every reader, and what a batch of changes takes from it.

#include <atomic>
#include <mutex>

#include "store/session_index_internal.h"

namespace nolm::store {

namespace index_detail {

namespace {

// The last list read or written with the stamp and the text of the file it
// came from; the text lets a file another process rewrote be parsed again
// only where its bytes differ. The mutex is held only to compare or
// replace them, never across a file access. Lists are made non-const, so a
// batch that holds the last reference to a list no file has any more may
// take its entries rather than copy them.
struct IndexCache {
  std::mutex mutex;
  std::optional<FileStamp> stamp;
  SharedSessions list;
  SharedText text;
};

IndexCache& index_cache() {
  static auto* cache = new IndexCache();
  return *cache;
}

}  // namespace

SharedSessions cached_list(const FileStamp& stamp) {
  IndexCache& cache = index_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.list && cache.stamp == stamp) return cache.list;
  return nullptr;
}

void cache_index(std::optional<FileStamp> stamp, SharedSessions list, SharedText text) {
  IndexCache& cache = index_cache();
  std::lock_guard lock(cache.mutex);
  cache.stamp = stamp;
  cache.list = stamp ? std::move(list) : nullptr;
  cache.text = cache.list ? std::move(text) : nullptr;
}

std::pair<SharedSessions, SharedText> last_read() {
  IndexCache& cache = index_cache();
  std::lock_guard lock(cache.mutex);
  return {cache.list, cache.text};
}

LastRead last_read_for(const std::optional<FileStamp>& stamp) {
  IndexCache& cache = index_cache();
  std::lock_guard lock(cache.mutex);
  const bool current = cache.list && stamp && cache.stamp == stamp;
  if (current || !cache.list || cache.list.use_count() != 1) {
    return {cache.list, cache.text, current};
  }
  // Every other holder's release comes before the entries are moved.
  std::atomic_thread_fence(std::memory_order_acquire);
  LastRead out{std::move(cache.list), std::move(cache.text), false, true};
  cache.list = nullptr;
  cache.text = nullptr;
  return out;
}

void put_back(LastRead& last) {
  IndexCache& cache = index_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.list) return;
  cache.list = std::move(last.list);
  cache.text = std::move(last.text);
}

std::pair<SharedSessions, SharedText> held_current(const FileStamp& stamp) {
  IndexCache& cache = index_cache();
  std::lock_guard lock(cache.mutex);
  if (!cache.list || cache.stamp != stamp || cache.list.use_count() == 1) return {};
  return {cache.list, cache.text};
}

CacheState cache_state_of(const SharedSessions& list, const std::optional<FileStamp>& stamp) {
  IndexCache& cache = index_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.list != list) return CacheState::replaced;
  return stamp && cache.stamp == stamp ? CacheState::current : CacheState::stale;
}

}  // namespace index_detail

void forget_index_cache_for_tests() { index_detail::cache_index(std::nullopt, nullptr); }

}  // namespace nolm::store
