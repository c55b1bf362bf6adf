#pragma once
// One headless server per data directory: "serve.lock" held for the life of
// the process, no start beside another program that answers on the data
// directory's endpoint, and the wait for a predecessor named by
// NOLM_RESTART_AFTER.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::server {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// An optional "+" then ASCII digits whose value fits in 32 unsigned bits.
std::optional<std::uint32_t> parse_restart_after(std::string_view text);

// How long a lock held elsewhere is tried again before the start is
// refused: a server killed a moment ago may live on in a child it had just
// forked, which holds the lock's descriptor until it execs or ends.
inline constexpr std::chrono::milliseconds kServeLockPatience{3000};

// Waits (at most 300 checks 100 ms apart) for the process that
// NOLM_RESTART_AFTER names, removing the variable; a malformed value is left
// alone and skips the wait. Then takes the lock, trying again for
// `patience` while another holds it, and probes "nolm.sock".
// Errors: "could not open serve.lock: cause", "a Nolm server is already
// running on {dir}", "a Nolm is already running on {dir} ({socket}
// answers). Quit it, …". The lock stays with the process; a failure leaves
// it free.
asio::awaitable<Result<>> take_serve_lock(fs::path dir,
                                          std::chrono::milliseconds patience = kServeLockPatience);

}  // namespace nolm::server
