#pragma once
// The work status of a folder: changed entries, branch and upstream, how far
// HEAD is ahead of its upstream and of the default base. Never fails; a
// failed git question gives its empty answer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace nolm::git {

struct WorkStatus {
  uint32_t dirty = 0;
  std::optional<std::string> branch;
  std::optional<std::string> upstream;
  uint32_t ahead = 0;
  std::optional<std::string> default_branch;  // "origin/" left off
  std::optional<uint32_t> ahead_of_base;

  friend bool operator==(const WorkStatus&, const WorkStatus&) = default;
};

// Three git questions at once: the branch state, the base state, the dirty count.
boost::asio::awaitable<WorkStatus> query_work_status(std::filesystem::path cwd);

}  // namespace nolm::git
