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
// only a real read failure is an error.
asio::awaitable<Result<std::vector<records::AgentEvent>>> load_pending();

// Replaces the file whole (private, through a synced temporary).
asio::awaitable<Result<>> save_pending(std::vector<records::AgentEvent> cards);

// Withdraws every open card of the session. Never fails: a file that cannot
// be read is left alone, one that cannot be written is logged.
asio::awaitable<void> drop_secret_cards(std::string session_id);

}  // namespace nolm::secrets
