#pragma once
// Settling a task once the app merged its pull request: while the task
// still works on the merged branch, its agent stops, its worktree goes and
// its overseer is told; a task known only as one this machine started on
// another machine is held for that machine.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "machines/machines.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::orchestration {

namespace asio = boost::asio;

// Success also when nothing was to be done (another branch, already
// settled, a session nobody knows).
asio::awaitable<Result<>> settle_after_merge(std::string session_id, std::string head,
                                             events::EventSink& sink);

// The branch checked out in `folder` on the machine ("work_status"), or
// none: switched off, failed, silent for 15 seconds, or no "branch" text.
asio::awaitable<std::optional<std::string>> remote_current_branch(std::string machine,
                                                                  std::string folder);

// The GitHub client's step after it merged a task's pull request: gh names
// the head; a pull request from another repository settles nothing. A
// failure is logged as "[merge] could not settle {}: {}".
asio::awaitable<void> settle_merged_task(std::string session_id, std::filesystem::path folder,
                                         uint64_t number, events::EventSink& sink);

}  // namespace nolm::orchestration
