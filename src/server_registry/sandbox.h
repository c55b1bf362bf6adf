#pragma once
// Sandbox machines of the boat service in the registry: the steps a
// connection takes around its SSH bootstrap (the reported sandbox checked
// against the stored link; a stopped sandbox waited for; one that came
// back elsewhere given new SSH details), resuming a stopped sandbox or
// cloud machine, extending a sandbox's lifetime, and the lifetime poller.
// Progress and failure show in the entry's sandbox phase and note.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "server_registry/registry.h"
#include "ssh/failure.h"

namespace nolm::servers {

// After a bootstrap: the sandbox id the machine reported (none: it
// reported none) against the stored link; the link adopted or refreshed
// when the tool's address matches where the login leads.
asio::awaitable<void> reconcile_sandbox(std::string id, ssh::Target target,
                                        std::optional<std::string> reported);

struct RetryNow {};
struct SandboxStopped {};
struct ReplaceMessage {
  std::string message;
};
struct GoOn {};
using SandboxDecision = std::variant<RetryNow, SandboxStopped, ReplaceMessage, GoOn>;

// After a failed bootstrap of an entry with a sandbox link.
asio::awaitable<SandboxDecision> recover_sandbox(std::string id, Saved config,
                                                 ssh::SshFailure failure);

// Shows "Stopped" and asks the tool again every stopped_poll until the
// sandbox runs (or the tool cannot tell).
asio::awaitable<void> wait_while_stopped(std::string id, std::string sandbox);

// The sandbox state's small changes; each emits "servers_changed".
void set_sandbox_phase(const std::string& id, BoatPhase phase, std::optional<std::string> note,
                       bool close);
void hide_sandbox_state(const std::string& id);

// Whether the entry's sandbox state is in the phase resuming, respectively
// stopped; false without an entry or a state. They take the table lock.
bool sandbox_resuming(const std::string& id);
bool sandbox_stopped(const std::string& id);

// Command bodies.
asio::awaitable<Result<>> resume_boat(std::string id, bool fresh);
asio::awaitable<Result<>> extend_boat(std::string id, std::uint32_t minutes);

// When a connected sandbox is next due for a lifetime check: every
// check_every, every check_near once its stop is at most near_stop away
// or past.
bool boat_check_due(const SandboxState& state,
                    std::chrono::sys_time<std::chrono::nanoseconds> now_utc,
                    std::chrono::steady_clock::time_point now, const MachineTimes& times);
// With the table lock held: (server id, sandbox id) when the entry has a
// sandbox state and a sandbox link, its lifetime is watched, and its check
// is due; else none.
std::optional<std::pair<std::string, std::string>> sandbox_refresh_due(
    const ServerEntry& entry, std::chrono::sys_time<std::chrono::nanoseconds> now_utc,
    std::chrono::steady_clock::time_point now, const MachineTimes& times);

// Forever: every boat_tick, the due lifetime checks, then the alerts.
asio::awaitable<void> boat_poller();

}  // namespace nolm::servers
