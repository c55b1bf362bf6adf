/*
 * Reads and fills the tracker's cached pull request lists, each call holding the tracker lock
 * until it ends.
 */
#include "stalls/pr_cache.h"

#include "stalls/stall_tracker.h"

namespace nolm::stalls {

asio::awaitable<void> with_cached_prs(
    std::string list_key, std::function<void(const std::vector<github::PrMark>&)> look) {
  auto tracker = co_await lock_tracker();
  static const std::vector<github::PrMark> kNone;
  // Uses find, so that asking for an unknown key adds no empty entry to the cache.
  auto it = tracker->pr_lists.find(list_key);
  look(it == tracker->pr_lists.end() ? kNone : it->second.prs);
}

asio::awaitable<void> store_cached_prs(std::string list_key, std::vector<github::PrMark> prs,
                                       int64_t fetched_at) {
  auto tracker = co_await lock_tracker();
  PrListCache& list = tracker->pr_lists[std::move(list_key)];
  list.prs = std::move(prs);
  list.fetched_at = fetched_at;
  list.tried_at = fetched_at;
  list.settled = true;
}

}  // namespace nolm::stalls
