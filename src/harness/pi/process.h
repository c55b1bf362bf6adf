#pragma once
// Stopping a pi, and the one-off pi that answers a listing: its commands for
// a folder, kept 120 seconds per folder.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "harness/pi/records.h"
#include "harness/pi/rpc.h"
#include "harness/timed_cache.h"
#include "runtime/child_process.h"

namespace nolm::pi {

// Ends pi's input, gives it 5 seconds to exit, then kills it. Never fails.
asio::awaitable<void> stop_pi(runtime::ChildProcess& child, const PiRpc& rpc);

struct OneOffPi {
  runtime::ChildProcess child;
  PiRpc rpc;
};
// `purpose` names what will be asked, for the failure message.
asio::awaitable<Result<OneOffPi>> spawn_oneoff_pi(std::optional<std::filesystem::path> dir,
                                                  std::string purpose);

// pi's slash commands in `folder`, kept 120 seconds; when pi cannot start
// or its "get_commands" fails, the failure is logged and the list is empty
// and not kept.
asio::awaitable<Result<std::vector<SlashCommand>>> pi_commands(std::string folder);
void forget_pi_commands();
harness::TimedCache<std::vector<SlashCommand>>& pi_commands_cache();

}  // namespace nolm::pi
