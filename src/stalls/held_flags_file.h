#pragma once
// "held-flags.json": a flag change for a session of another machine that did
// not answer in time, held until that machine takes it. Every change reads
// the file again under the held-flags lock; a file that does not parse is
// reported and never rewritten. The holds of one machine are worked under
// that machine's lock, taken before the file's.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "stalls/held_flags.h"

namespace nolm::events {
class EventSink;
}
namespace nolm::runtime {
class AsyncMutex;
}  // namespace nolm::runtime

namespace nolm::stalls {

namespace asio = boost::asio;

// "held-flags.json" in the data directory.
asio::awaitable<Result<std::filesystem::path>> held_flags_path();
// A missing or blank file is empty.
asio::awaitable<Result<std::vector<Held>>> load_held_flags();
// The first hold of the session; none also when the file cannot be read.
asio::awaitable<std::optional<Held>> find_hold(std::string session_id);

// One read-modify-write under the held-flags lock: `change` runs on the
// list, which is written back only when it differs.
asio::awaitable<Result<>> update_held(std::function<void(std::vector<Held>&)> change);

// Replaces the session's entries with `held` (appended); answers it. Takes
// no machine lock.
asio::awaitable<Result<Held>> hold_session_flags(Held held);

// hold_session_flags of a set-aside change held now: aside, and pinned
// when given; nothing else.
asio::awaitable<Result<Held>> hold_aside(std::string machine, std::string session_id, bool aside,
                                         std::optional<bool> pinned);
// hold_session_flags of a settle held now: archived, the worktree removed
// when asked, landing only while the session is on `head` when given.
asio::awaitable<Result<Held>> hold_settle(std::string machine, std::string session_id,
                                          std::optional<std::string> head, bool remove_worktree);
// Under the hold's machine lock, removes every entry of the session;
// answers the hold first found, or none (nothing changes, nothing to tell).
asio::awaitable<Result<std::optional<Held>>> drop_held_entry(std::string session_id);

// One change that reached its machine in a delivery pass.
struct LandedItem {
  std::string server;   // the machine id
  nlohmann::json item;  // what the machine answered
  std::optional<std::string> worktree_error;
};

// "held_flags_changed" with {"held": every entry now held (an unreadable
// file gives none), "landed": the items}; never fails.
asio::awaitable<void> announce_held_flags(events::EventSink& sink,
                                          std::vector<LandedItem> landed = {});

// Landed holds are remembered for 30 minutes by session and time.
void note_landed(const Held& held);
bool take_landed(const std::string& session_id, const std::string& at);

// Held: the hold (this session and time) was still waiting and is now
// withdrawn; Landed: it reached its machine lately; Newer: a newer hold for
// the session replaced it; Gone: nothing is known of it.
asio::awaitable<Result<HeldStatus>> release_hold(std::string session_id, std::string at);

// After a message reached a session that had `held`: Removed when that very
// hold was still waiting and is now withdrawn (release "held"), Carried when
// it already landed, Nothing when it was replaced or is unknown.
enum class BringBack { Removed, Carried, Nothing };
asio::awaitable<Result<BringBack>> bring_back_after_send(Held held);

// The machine's lock, made on first use and kept.
std::shared_ptr<runtime::AsyncMutex> machine_lock(const std::string& machine);

// Forgets the landed holds, back-offs and machine locks (tests).
void forget_held_memory_for_tests();

}  // namespace nolm::stalls
