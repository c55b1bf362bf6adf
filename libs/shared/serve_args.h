#pragma once
// The options of the headless-server mode, the arguments after "--serve".

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nolm::shared {

struct ServeArgs {
  // Only "NOLM_HOME" and "NOLM_NO_ANALYTICS", in the order given.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> log_path;
  std::vector<std::string> rest;
};

// "--env NAME=VALUE" and "--log FILE", recognised only as whole arguments;
// everything else is kept in order. Never fails: unknown names are dropped.
ServeArgs parse_serve_args(std::vector<std::string> args);

}  // namespace nolm::shared
