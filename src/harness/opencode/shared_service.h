#pragma once
// The shared OpenCode service the server would look after. This build runs
// one "opencode acp" per session, so no shared service exists: the watch
// says so once and starts nothing.

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace nolm::opencode {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kServiceWatchPeriod{600};

// Looks one period after it starts, says that there is no such service,
// and ends.
asio::awaitable<void> keep_opencode_service(
    std::chrono::steady_clock::duration period = kServiceWatchPeriod);

// The time since the service's process-wide start moment, which the first
// call sets (a short run of the OpenCode program calls it first).
std::chrono::steady_clock::duration opencode_service_uptime();

}  // namespace nolm::opencode
