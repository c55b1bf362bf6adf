#pragma once
// The stall watcher's pull-request cache: each project's pull requests as
// last listed, one process-wide map behind one asynchronous lock, held only
// while a list is read or replaced.

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "github/pr_mark.h"

namespace nolm::stalls {

namespace asio = boost::asio;

// Runs `look` on the project's list (empty when none is cached) under the
// lock; `look` must not wait.
asio::awaitable<void> with_cached_prs(std::string project_path,
                                      std::function<void(const std::vector<github::PrMark>&)> look);

asio::awaitable<void> store_cached_prs(std::string project_path, std::vector<github::PrMark> prs);

void forget_pr_cache_for_tests();

}  // namespace nolm::stalls
