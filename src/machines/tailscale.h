#pragma once
// The Tailscale command-line tool: finding it, running it, and reading what
// its status says this machine still needs before it can be reached.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "runtime/child_process.h"
#include "tunnels/tailscale_need.h"

namespace nolm::machines {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// "tailscale" on PATH, or none.
std::optional<fs::path> find_tailscale();

// The tool with TAILSCALE_BE_CLI=1 and piped output; with `elevate`, through
// "sudo -n".
runtime::Command tailscale_command(const fs::path& tool, bool elevate,
                                   const std::vector<std::string>& args);

struct TailscaleRun {
  bool success = false;  // exited with status 0 within the limit
  std::string output;    // standard output, then standard error
};

// A run past `limit` is stopped and unsuccessful. Errors: "could not run
// tailscale: cause" when it cannot be started.
asio::awaitable<Result<TailscaleRun>> run_tailscale(runtime::Command command,
                                                    std::chrono::seconds limit);

// The status read as JSON from the output's first "{" on, or none.
std::optional<nlohmann::json> parse_tailscale_json(std::string_view output);

// Running with a tailnet name and certificate domains.
struct TailscaleReady {
  std::string name;
};
using TailscaleDiagnosis = std::variant<TailscaleReady, tunnels::TailscaleNeed>;

TailscaleDiagnosis tailscale_backend_state(const nlohmann::json& status, bool fix);

// Whether this machine can install, start or sign in Tailscale by itself:
// never here.
asio::awaitable<bool> can_repair_tailscale();

}  // namespace nolm::machines
