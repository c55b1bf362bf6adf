#pragma once
// The headless server: start-up housekeeping, the token and port files, the
// loopback listener, the announcement and the accept loop.

#include <filesystem>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::server {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Marks the process headless, resolves the data directory, takes the
// single-instance lock and sets sessions left in progress to idle; its errors
// are those of the first two steps, unchanged (a failed reset is logged).
// The repairs and the long-lived tasks emit their events on `sink`.
asio::awaitable<Result<fs::path>> start_headless_services(events::EventSink& sink);

// The long-lived tasks start_headless_services starts last, in its order.
std::vector<std::string_view> long_lived_task_names();

// Empties "server.log" in `dir` when it is larger than 10 MiB; never fails.
// Blocking.
void cap_server_log(const fs::path& dir);

// Runs the server for the life of the process; returns only with the error
// of a failed start ("nolm --serve: " is the caller's to add).
asio::awaitable<Result<>> run_headless();

}  // namespace nolm::server
