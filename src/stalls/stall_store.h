#pragma once
// The stall state shared by the stall watcher and the nudges: "stalls.json"
// as one process-wide record behind one asynchronous lock, loaded on first
// use, plus the nudge keys being delivered right now (never saved).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "stalls/stall_state.h"

namespace nolm::stalls {

namespace asio = boost::asio;
namespace fs = std::filesystem;

inline constexpr std::size_t kMaxNudged = 400;

asio::awaitable<Result<fs::path>> stalls_path();

// Under the lock: false when the key was nudged before or is claimed by
// another call; else the key is claimed.
asio::awaitable<bool> claim_nudge(std::string key);
// Under the lock: the claim is dropped, the key recorded in "nudged" (the
// oldest dropped past 400) and the file saved while the lock is held; a
// failed save is logged as "[stalls err] {}" and the key stays in memory.
asio::awaitable<void> record_nudge(std::string key);
// Under the lock, just before a claimed nudge's message goes out: the key
// recorded in "nudged" and saved, the claim kept, so a kill during the
// send never leads to a second one.
asio::awaitable<void> mark_nudge_sending(std::string key);
// Under the lock: the claim is dropped and nothing recorded (a mark of the
// send taken back and saved).
asio::awaitable<void> release_nudge(std::string key);

// Under the lock: drops the fix questions `stale` picks, saving the file
// when any went; answers those left.
asio::awaitable<std::vector<FixAsk>> prune_fix_asks(std::function<bool(const FixAsk&)> stale);

// Under the lock: records the fix question unless an equal one (session,
// number, status) is there; an older one of the session is replaced.
asio::awaitable<void> note_fix_ask(FixAsk fix);

// Whether the key was nudged before.
asio::awaitable<bool> was_nudged(std::string key);

// A copy of the state as it stands (loading it first).
asio::awaitable<StallState> stall_state_snapshot();

// Empties the in-memory record so the next use loads the file again.
void forget_stall_state_for_tests();

}  // namespace nolm::stalls
