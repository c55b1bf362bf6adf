#pragma once
// The secret-request cards still open, kept in "secrets/pending.json" of the
// data directory as one JSON array of their "secret_requested" events, in the
// order they were opened. Every change of the file holds secrets_lock() from
// its read to its write.

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "records/agent_event.h"

namespace nolm::runtime {
class AsyncMutex;
}

namespace nolm::secrets {

namespace fs = std::filesystem;
namespace asio = boost::asio;

runtime::AsyncMutex& secrets_lock();

// "secrets/pending.json", its folder created.
asio::awaitable<Result<fs::path>> pending_path();

// A missing file, and one that is not an array of events, read as no cards;
// only a real read failure is an error. A damaged file answers the cards held
// in memory, so none is lost. The list in memory is left as it is.
asio::awaitable<Result<std::vector<records::AgentEvent>>> load_pending();

// Replaces the file whole (private, through a synced temporary), and once it
// is written the list in memory.
asio::awaitable<Result<>> save_pending(std::vector<records::AgentEvent> cards);

// A copy of the open cards in memory, in their order, taken under the list's
// own lock. That lock is taken alone or inside the live state's lock, never
// the other way round; it is never held across a wait.
std::vector<records::AgentEvent> pending_secrets_snapshot();

// The start's fill of the list in memory from what the file holds; after it
// only save_pending replaces the list.
void fill_pending_cache(std::vector<records::AgentEvent> cards);

// Tests: the list in memory back to empty.
void forget_pending_secrets_for_tests();

// Withdraws every open card of the session. Never fails: a file that cannot
// be read is left alone, one that cannot be written is logged.
asio::awaitable<void> drop_secret_cards(std::string session_id);

}  // namespace nolm::secrets
