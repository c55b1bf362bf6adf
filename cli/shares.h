#pragma once
// `nolm share`: publishing one of a session's dev servers as a public link,
// taking one down, and listing the live ones.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "base/result.h"
#include "cli/command.h"

namespace nolm::cli {

struct ShareStart {
  uint16_t port = 0;
};
struct ShareStop {
  uint16_t port = 0;
};
struct ShareLs {
  bool all = false;
  bool json = false;
  std::optional<std::filesystem::path> project;
};
using ShareCommand = std::variant<ShareStart, ShareStop, ShareLs>;

struct ShareArgs {
  // `share PORT`, the spelling before `share start PORT`; counts only
  // without a subcommand.
  std::optional<uint16_t> port;
  std::optional<std::string> session;
  std::optional<ShareCommand> command;
};

// `share` and its subcommands. Neither a subcommand nor a port is a usage
// error.
Result<void> run_share(const ShareArgs& args);

// `share` and its commands, in help order.
void declare_shares(Commands& commands);

}  // namespace nolm::cli
