#pragma once
// The pull requests of a repository as the stall scan last listed them
// (the tracker's `pr_lists`), for the triage of one task.

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "git/pr_mark.h"

namespace nolm::stalls {

namespace asio = boost::asio;

// Runs `look` on the list of that key (empty when none is cached) under the
// tracker lock; `look` must not wait.
asio::awaitable<void> with_cached_prs(std::string list_key,
                                      std::function<void(const std::vector<github::PrMark>&)> look);

// Stores a list as if a fetch at `fetched_at` (ms since the epoch) had
// brought it.
asio::awaitable<void> store_cached_prs(std::string list_key, std::vector<github::PrMark> prs,
                                       int64_t fetched_at = 1);

}  // namespace nolm::stalls
