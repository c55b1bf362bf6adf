#pragma once
// A fresh cloud machine for one new session: started and dropped by the
// desktop app (reached through the server's app link), the project's GitHub
// repository cloned onto it, and dropped again when it ends up holding no
// session.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "protocol/response.h"

namespace nolm::orchestration {

namespace asio = boost::asio;

// The new machine's id; refused before the app is asked unless the origin
// is github.com/owner/name.
asio::awaitable<Result<std::string>> start_cloud_task_machine(std::optional<std::string> origin);

// After the create request: keeps a machine that got its session (or may
// have), drops it otherwise. Never fails.
asio::awaitable<void> sweep_cloud_machine(std::string id,
                                          const Result<protocol::Response>& outcome);

// Asks the app to drop the machine; whatever it answers is dropped.
asio::awaitable<void> release_cloud_machine(std::string id);

}  // namespace nolm::orchestration
