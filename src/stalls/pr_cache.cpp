#include "stalls/pr_cache.h"

#include <map>

#include "runtime/async_mutex.h"

namespace nolm::stalls {
namespace {

runtime::AsyncMutex& cache_lock() {
  static runtime::AsyncMutex lock;
  return lock;
}
// Guarded by cache_lock().
std::map<std::string, std::vector<github::PrMark>>& cache() {
  static std::map<std::string, std::vector<github::PrMark>> map;
  return map;
}

}  // namespace

asio::awaitable<void> with_cached_prs(
    std::string project_path, std::function<void(const std::vector<github::PrMark>&)> look) {
  auto guard = co_await cache_lock().lock();
  static const std::vector<github::PrMark> kNone;
  auto it = cache().find(project_path);
  look(it == cache().end() ? kNone : it->second);
}

asio::awaitable<void> store_cached_prs(std::string project_path, std::vector<github::PrMark> prs) {
  auto guard = co_await cache_lock().lock();
  cache()[std::move(project_path)] = std::move(prs);
}

void forget_pr_cache_for_tests() { cache().clear(); }

}  // namespace nolm::stalls
