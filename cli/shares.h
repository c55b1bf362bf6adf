#pragma once
// `nolm share`: publishing one of a session's dev servers as a public link,
// taking one down, and listing the live ones.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "cli/command.h"

namespace nolm::cli {

Result<void> run_share_port(bool start, uint16_t port, const std::optional<std::string>& session);

struct ShareLs {
  bool all = false;
  bool json = false;
  std::optional<std::filesystem::path> project;
};
Result<void> run_share_ls(const ShareLs& args);

// `share` and its commands, in help order.
void declare_shares(Commands& commands);

}  // namespace nolm::cli
