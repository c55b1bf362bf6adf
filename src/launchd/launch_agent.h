#pragma once
// The background server's launch agent: on macOS a property list under
// "Library/LaunchAgents"; here a systemd user unit, "nolm.service" (the one
// the SSH probe asks `systemctl --user is-active nolm` about), written and
// then enabled and started through systemctl.

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::launchd {

inline constexpr const char* kServerLabel = "com.tarvel.nolm.server";
inline constexpr const char* kServerUnit = "nolm.service";

// The home folder joined with "Library/LaunchAgents" and the label's
// ".plist"; "no home directory" without one. Touches no file.
Result<std::filesystem::path> launch_agent_path();

// "nolm.service" in "systemd/user" of XDG_CONFIG_HOME (when absolute), else
// of ~/.config; "no home directory" without one. Touches no file.
Result<std::filesystem::path> server_unit_path();

// The unit that runs the server's command line (server_command_line) as
// its ExecStart, each argument in systemd's double quotes ("\\" and `"`
// escaped, "%" and "$" doubled), started again after a failure, wanted by
// the user's default target.
std::string server_unit(const std::vector<std::string>& command_line);

struct ToolRun {
  int status = 0;  // the exit code; -1 when a signal ended it
  std::string out;
  std::string err;
};

// Runs `systemctl` (a path) with exactly the arguments and collects both
// outputs; "could not run systemctl: {}" when it cannot be started or
// awaited. The exit status is the caller's to judge.
boost::asio::awaitable<Result<ToolRun>> run_systemctl(std::string systemctl,
                                                      std::vector<std::string> args);

// Writes the unit (its folder made first) and loads it: with `replace`,
// "--user stop nolm.service" first (whatever comes of it), then "--user
// daemon-reload" and "--user enable --now nolm.service". Failures: the
// folder's error, "could not write {}: {}", "could not run systemctl: {}",
// "systemctl daemon-reload: {}", "systemctl enable: {}" (its standard
// error, trimmed). The file stays written when a later step fails.
boost::asio::awaitable<Result<void>> install_launch_agent(
    std::filesystem::path unit_path, std::string definition, bool replace,
    std::string systemctl = "/usr/bin/systemctl");

}  // namespace nolm::launchd
