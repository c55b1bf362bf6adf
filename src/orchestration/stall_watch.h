#pragma once
// One watcher pass over a scan's stalls: each stall is brought to its bot
// once (its key recorded in "stalls.json"), tried at most once a minute. A
// task here is nudged through the nudge step; a task on another machine is
// judged here when its last words are known, else nudged there.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orchestration/stall_scan.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::orchestration {

inline constexpr int64_t kNudgeRetryMs = 60000;

// True while a pass runs; a scan swaps it to start one.
std::atomic<bool>& watch_running();

// The candidate's stall key: "{id}:{modified}:fix:{problem}", ":ready:{n}"
// or ":waiting".
std::string stall_key(const StallCandidate& candidate);

asio::awaitable<void> watch_stalls(std::vector<StallCandidate> candidates,
                                   std::map<std::string, int64_t> attempts, int64_t now,
                                   events::EventSink& sink);

}  // namespace nolm::orchestration
