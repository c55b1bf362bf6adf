#pragma once
// The sandbox tool `boat` and its service: asking the tool about one
// sandbox, running its other commands, reading the reason it gives for a
// failure, and bringing the user's SSH login up to date when a sandbox
// comes back on a new address (its key registered, its host key trusted,
// the login or its Host block pointed at the new address).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "machines/machines.h"
#include "runtime/child_process.h"
#include "ssh/target.h"
#include "ssh/tools.h"

namespace nolm::boat {

namespace asio = boost::asio;
using machines::BoatLink;
using ssh::Target;

struct BoatInfo {
  std::optional<std::string> address;  // host:port; never while stopped
  std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> archive_after;
  bool stopped = false;
  friend bool operator==(const BoatInfo&, const BoatInfo&) = default;
};

struct BoatNotInstalled {};
struct BoatFailed {
  std::string error;  // the system's, or "boat did not answer in time"
  bool timed_out = false;
};
struct BoatFinished {
  runtime::ExitStatus status;
  std::string out;
  std::string err;
};
using BoatRun = std::variant<BoatNotInstalled, BoatFailed, BoatFinished>;

inline constexpr std::chrono::seconds kInfoLimit{20};
inline constexpr std::chrono::seconds kExtendLimit{20};
inline constexpr std::chrono::seconds kResumeLimit{600};

// ".config/ascii/boat" under the home folder; none without one.
std::optional<std::filesystem::path> boat_config_dir();

// Runs the tool (find_boat) with `args` and "--json", BOAT_NO_UPDATE=1 in
// its environment, standard input empty, both outputs captured. Past the
// limit the run is killed and failed.
asio::awaitable<BoatRun> run_boat(std::vector<std::string> args, std::chrono::milliseconds limit);

// "info {id}" read by parse_boat_info; none for any other outcome.
asio::awaitable<std::optional<BoatInfo>> boat_info(std::string id);

std::optional<BoatInfo> parse_boat_info(std::string_view text);
// The endpoint when not empty, else "{ip}:22", else none.
std::optional<std::string> boat_address(std::optional<std::string_view> endpoint,
                                        std::optional<std::string_view> ip);
// The tool's reason: the first "error" of an output line's JSON, else the
// first non-blank line of its standard error, else "boat gave no reason".
std::string boat_error(std::string_view out, std::string_view err);
// Cut at the last ":", the rest a port (one "+" allowed).
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text);
// A host name or IP literal that is safe on a HostName line: letters,
// digits, ".", "-", "_", and ":" only inside "[…]".
bool plain_host(std::string_view host);

struct BoatSshUpdate {
  std::string id;
  std::string endpoint;
  Target ssh;
  bool changed = false;
};
struct BoatNotApplicable {};
using BoatSshOutcome = std::variant<BoatSshUpdate, BoatNotApplicable, std::string>;

// Where the service is and the programs the update runs; tests set them.
struct BoatSshOptions {
  // The service's API base ("https://…/api/v1"); none: the setting's.
  std::optional<std::string> api_base;
  ssh::SshTools tools = ssh::default_ssh_tools();
  std::chrono::milliseconds request_limit{20000};
};

// The settings' base of the sandbox service's API.
asio::awaitable<std::string> boat_api_base();

// One pass at a time (the sandbox SSH lock). Failures leave the user's
// files and the caller's records as they were.
asio::awaitable<BoatSshOutcome> update_boat_ssh(BoatLink link, Target target,
                                                BoatSshOptions options);
// With the program's options. (A coroutine's default argument is freed
// twice by g++ 12: the options are made inside instead.)
asio::awaitable<BoatSshOutcome> update_boat_ssh(BoatLink link, Target target);

}  // namespace nolm::boat
